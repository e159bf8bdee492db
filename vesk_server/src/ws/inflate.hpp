#pragma once

#include <cstddef>
#include <string_view>

#include <boost/beast/zlib/inflate_stream.hpp>

#include "memory/growing_buffer.hpp"

namespace vesk::detail {

enum class Inflated { whole, overLimit, notDeflate };

// Undoes permessage-deflate for one message compressed on its own (the
// server always agrees client_no_context_takeover) into out, stopping once
// it would pass limit bytes.
Inflated inflatePayload(std::string_view compressed, std::size_t limit,
                        boost::beast::zlib::inflate_stream& inflater, GrowingBuffer& out);

}  // namespace vesk::detail
