#pragma once

#include <boost/asio/ip/basic_endpoint.hpp>

namespace boost::asio::ip {
class tcp;
}

namespace vesk {

// An address and port, the very type of Asio's tcp::endpoint, named without
// Asio's socket headers: a host that only reads addresses need not compile them.
using TcpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;

}  // namespace vesk
