#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>

#include "memory/growing_buffer.hpp"

namespace vesk::detail {

// What one loop lends to whichever of its connections is at work: reads land
// in it, small writes are gathered in it, messages are inflated and deflated
// with it. Nothing in it is held across a turn, so one per loop serves every
// connection, and an idle connection holds none of it. The loop's
// LoopContext owns it: it lives as long as the loop, and this is all of it.
struct LoopScratch {
    static constexpr std::size_t landingBytes = 64u << 10;
    static constexpr std::size_t stagingBytes = 64u << 10;
    static constexpr int maxWindowBits = 15;

    std::array<char, landingBytes> landing;  // every read lands here first
    std::array<char, stagingBytes> staging;  // small pieces gathered into one write
    // Small pieces gathered into one TLS record, handed to OpenSSL in one
    // write; apart from staging, which a staged run may still point into.
    std::array<char, 16u << 10> sealing;
    // A TLS connection's reads of its socket, handed to OpenSSL record by record.
    std::array<char, 64u << 10> tlsInput;
    GrowingBuffer inflated;  // the last compressed message, inflated
    boost::beast::zlib::inflate_stream inflater;
    // One compressor per window size, made on first use.
    std::array<std::unique_ptr<boost::beast::zlib::deflate_stream>, maxWindowBits + 1> deflaters;
};

}  // namespace vesk::detail
