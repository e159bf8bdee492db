#pragma once

#include <string>

#include "detail/net.hpp"

namespace vesk::detail {

// The device key an opening request carries. A device that cannot set a
// header still sets its URL, so three forms are read:
//   the path           "/KEY": the whole path, one segment; "/" or an empty
//                      path carries none, and any other path is taken as a
//                      key (so "/KEY/more" names no listed key);
//   the query          "?key=KEY", beside any other parameters;
//   the Authorization  "Bearer KEY" (the scheme in any case), on one line.
// Path and query are percent-decoded, as URLs may be; the header is not.
struct PresentedKey {
    enum class Kind {
        none,         // no form carries a key
        one,          // every form given carries key
        conflicting,  // two forms, or two query parameters, name different keys
        malformed,    // a broken %-escape, two Authorization lines
    };
    Kind kind = Kind::none;
    std::string key;
};

PresentedKey presentedKey(const UpgradeRequest& request);

}  // namespace vesk::detail
