// Boost.JSON's compiled part, for builds without a packaged Boost.JSON library.
#include <boost/json/src.hpp>
