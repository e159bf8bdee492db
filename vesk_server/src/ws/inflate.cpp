/*
 * Inflates one message in a loop around inflater.write, with the running totals in zs marking how
 * far input and output have come.
 */
#include "ws/inflate.hpp"

#include <algorithm>

namespace vesk::detail {

namespace zlib = boost::beast::zlib;

Inflated inflatePayload(std::string_view compressed, std::size_t limit,
                        zlib::inflate_stream& inflater, GrowingBuffer& out) {
    static constexpr char emptyBlock[4] = {0x00, 0x00, '\xff', '\xff'};
    inflater.reset(15);
    // There is room for one byte past the limit, so that an overrun shows: with limit 100 the
    // buffer stops at 101, and 100 bytes out are whole while 101 are overLimit.
    out.resize(std::min(std::max<std::size_t>(compressed.size() * 4, 4096), limit + 1));
    zlib::z_params zs;
    zs.next_in = compressed.data();
    zs.avail_in = compressed.size();
    bool tailGiven = false;
    for (;;) {
        // Worked out anew each round, as a resize may have moved the buffer.
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = out.size() - zs.total_out;
        const std::size_t inBefore = zs.total_in, outBefore = zs.total_out;
        boost::system::error_code ec;
        inflater.write(zs, zlib::Flush::sync, ec);
        if (zs.total_out > limit)
            return Inflated::overLimit;
        if (ec == zlib::error::end_of_stream)
            break;  // the sender ended its last block as final
        if (ec && ec != zlib::error::need_buffers)
            return Inflated::notDeflate;
        if (zs.avail_out == 0) {
            out.resize(std::min(out.size() * 2, limit + 1));
            continue;
        }
        if (zs.avail_in == 0) {
            // The sender strips the flush marker from the end of its data, so it is fed in once
            // when that data is used up.
            if (tailGiven)
                break;
            zs.next_in = emptyBlock;
            zs.avail_in = sizeof emptyBlock;
            tailGiven = true;
            continue;
        }
        if (zs.total_in == inBefore && zs.total_out == outBefore)
            return Inflated::notDeflate;  // no way forward: not deflate data
    }
    out.resize(zs.total_out);
    return Inflated::whole;
}

}  // namespace vesk::detail
