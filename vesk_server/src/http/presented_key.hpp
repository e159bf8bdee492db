#pragma once

#include <string>

#include "net.hpp"

namespace vesk::detail {

// The device key an opening request carries. A device that cannot set a
// header still sets its URL, so three forms are read:
//   the query          "?key=KEY", beside any other parameters;
//   the Authorization  "Bearer KEY" (the scheme in any case), on one line;
//   the path           "/KEY", only when neither of the others is given: a
//                      device that has a path of its own keeps it and adds
//                      the query. Then the whole path is the key ("/" or an
//                      empty path carries none; "/KEY/more" is no key).
// Query and header, when both are given, must name the same key. Path and
// query are percent-decoded, as URLs may be; the header is not.
struct PresentedKey {
    enum class Kind {
        none,         // no form carries a key
        one,          // every form given carries key
        conflicting,  // query and header, or two query parameters, name different keys
        malformed,    // a broken %-escape, two Authorization lines
    };
    Kind kind = Kind::none;
    std::string key;
};

PresentedKey presentedKey(const UpgradeRequest& request);

}  // namespace vesk::detail
