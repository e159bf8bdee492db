/*
 * Feeds handmade WebSocket frames, as a client would send them, to the frame reader and compares
 * the items that come out with expected lists. The builders turn a payload into wire bytes, and
 * readAll drives a fresh reader over those bytes in pieces and copies each item into a Seen. One
 * table runs at several piece sizes, since the items must not depend on where the input is cut.
 * Further tests cover the cap on inflated data, the close statuses, payload bytes written straight
 * into the reader's buffer, and the UTF-8 check. All readers share one scratch object.
 */
#include "ws/frame_reader.hpp"

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/loop_scratch.hpp"
#include "ws/deflate_frame.hpp"

namespace {

using vesk::detail::FrameReader;
using vesk::detail::PeerItem;
using Kind = PeerItem::Kind;

// 1048576 bytes. The 70000 and 300000 byte payloads below fit under it, while cap + 1 is the
// smallest size that must fail.
constexpr std::size_t cap = 1u << 20;

// What a loop lends its connections: one for the whole suite, as one loop has.
vesk::detail::LoopScratch& scratch() {
    // Built on the first call and kept until the program ends, so a reference from scratch() stays
    // good in every test.
    static const auto loopScratch = std::make_unique<vesk::detail::LoopScratch>();
    return *loopScratch;
}

// Equality covers all three fields, so an expected item written without a code also demands that
// the reader gave 0.
struct Seen {
    Kind kind;
    std::string payload;
    std::uint16_t code = 0;
    bool operator==(const Seen&) const = default;
};

// Prints the payload's size instead of its bytes, which keeps a failed comparison of a 70000 byte
// message readable.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{kind " << static_cast<int>(seen.kind) << ", " << seen.payload.size()
               << " bytes, code " << seen.code << "}";
}

// A client frame masked with a key whose bytes all differ, so that a key
// applied out of step garbles the payload.
std::string frame(std::uint8_t first, std::string_view payload, std::uint8_t lengthForm = 0) {
    std::string out(1, static_cast<char>(first));
    const std::uint64_t size = payload.size();
    // Without lengthForm the shortest form is taken: 125 bytes fit the length byte itself, 126 to
    // 65535 take form 126, more takes 127. A caller passes lengthForm to force a longer form than
    // the size needs, as the case with "a" and 126 does.
    const int form = lengthForm ? lengthForm : size < 126 ? 0 : size <= 0xffff ? 126 : 127;
    // 0x80 is the mask bit beside the length: a 5 byte payload gives 0x85, form 126 gives 0xfe.
    out.push_back(static_cast<char>(0x80 | (form ? form : size)));
    // Highest byte first: 300 is 0x012c, so shift 8 writes 0x01 and shift 0 writes 0x2c. Starting
    // at -8 skips the loop when the length byte says it all.
    for (int shift = (form == 126 ? 8 : form == 127 ? 56 : -8); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((size >> shift) & 0xff));
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(key, 4);
    // The key starts again at its first byte in each frame, also in the later fragments of one
    // message.
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
}

std::string unmaskedFrame(std::uint8_t first, std::string_view payload) {
    // The mask bit stays clear and the length gets one byte, so this holds for payloads of up to
    // 125 bytes.
    std::string out{static_cast<char>(first), static_cast<char>(payload.size())};
    return out.append(payload);
}

std::string deflated(std::string_view payload) {
    // Gives the compressed body alone. The caller marks it by the 0x40 bit in the frame's first
    // byte, as in 0xC1 or 0x41.
    return vesk::detail::deflatePayload(payload, 15, scratch());
}

// Feeds bytes to a fresh reader in pieces of at most step bytes and collects
// what it gives, up to the first failure.
std::vector<Seen> readAll(std::string bytes, std::size_t step, bool compression = false) {
    FrameReader reader(cap, compression);
    std::vector<Seen> seen;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        // The last piece may be shorter: 10 bytes in steps of 3 arrive as 3, 3, 3 and 1. The step
        // must be above zero, or the loop would not advance.
        std::span<char> input(bytes.data() + at, std::min(step, bytes.size() - at));
        // One piece can complete several frames, so the reader is asked until it wants more. By
        // then it must have used up the piece, because the outer loop moves on regardless.
        for (;;) {
            const PeerItem item = reader.next(input, scratch());
            if (item.kind == Kind::needMore)
                break;
            // Copies the payload, so the list does not depend on buffers that the reader may use
            // again.
            seen.push_back({item.kind, std::string(item.payload), item.code});
            if (item.kind == Kind::failure)
                return seen;
        }
    }
    return seen;
}

struct Case {
    const char* name;
    std::string bytes;
    std::vector<Seen> expected;
    bool compression = false;
};

TEST(FrameReader, GivesTheSameItemsHoweverTheBytesAreSplit) {
    const std::string big(70000, 'b');
    const std::string order = R"({"event":"ORDER","data":7})";
    // In a frame's first byte 0x80 marks the last fragment, 0x40 compression, and the low four
    // bits the opcode: 0 continues, 1 is text, 2 binary, 8 close, 9 ping, 10 pong. So 0x01 opens a
    // fragmented text and 0x80 ends it.
    const Case cases[] = {
        {"text", frame(0x81, order), {{Kind::text, order}}},
        {"empty text", frame(0x81, ""), {{Kind::text, ""}}},
        {"binary", frame(0x82, "\x01\x02"), {{Kind::binary, "\x01\x02"}}},
        {"16-bit length",
         frame(0x81, std::string(300, 'x')),
         {{Kind::text, std::string(300, 'x')}}},
        {"64-bit length", frame(0x81, big), {{Kind::text, big}}},
        {"fragments with a ping between",
         frame(0x01, "{\"ev") + frame(0x89, "hi") + frame(0x00, "ent\":") + frame(0x80, "1}"),
         {{Kind::ping, "hi"}, {Kind::text, "{\"event\":1}"}}},
        {"two messages",
         frame(0x81, "a") + frame(0x81, "b"),
         {{Kind::text, "a"}, {Kind::text, "b"}}},
        {"pong", frame(0x8A, "x"), {{Kind::pong, "x"}}},
        {"close with status and reason",
         frame(0x88,
               "\x03\xe8"
               "bye"),
         {{Kind::close, "bye", 1000}}},
        {"close without status", frame(0x88, ""), {{Kind::close, "", 0}}},
        {"compressed", frame(0xC1, deflated(order)), {{Kind::text, order}}, true},
        {"compressed in fragments",
         [&] {
             // The message is compressed as a whole and then cut, so only the first fragment
             // carries the compression bit.
             const std::string body = deflated(big);
             return frame(0x41, body.substr(0, 10)) + frame(0x80, body.substr(10));
         }(),
         {{Kind::text, big}},
         true},
        {"UTF-8 split across fragments",
         frame(0x01, "\xc3") + frame(0x80, "\xa9"),
         {{Kind::text, "\xc3\xa9"}}},
        // Failures, each with the status the connection closes with.
        {"invalid UTF-8", frame(0x81, "\xff"), {{Kind::failure, "", 1007}}},
        {"unmasked", unmaskedFrame(0x81, "a"), {{Kind::failure, "", 1002}}},
        {"reserved bits", frame(0xA1, "a"), {{Kind::failure, "", 1002}}},
        {"compressed without agreement", frame(0xC1, deflated("a")), {{Kind::failure, "", 1002}}},
        {"reserved opcode", frame(0x83, "a"), {{Kind::failure, "", 1002}}},
        {"continuation first", frame(0x80, "a"), {{Kind::failure, "", 1002}}},
        {"text inside a message", frame(0x01, "a") + frame(0x81, "b"), {{Kind::failure, "", 1002}}},
        {"fragmented ping", frame(0x09, "a"), {{Kind::failure, "", 1002}}},
        {"long ping", frame(0x89, std::string(126, 'p')), {{Kind::failure, "", 1002}}},
        {"length not in its shortest form", frame(0x81, "a", 126), {{Kind::failure, "", 1002}}},
        {"over the cap", frame(0x81, std::string(cap + 1, 'x')), {{Kind::failure, "", 1009}}},
        {"fragments over the cap",
         frame(0x01, std::string(cap / 2 + 1, 'x')) + frame(0x80, std::string(cap / 2, 'x')),
         {{Kind::failure, "", 1009}}},
        {"close with one byte", frame(0x88, "\x03"), {{Kind::failure, "", 1002}}},
        {"close with a reserved status", frame(0x88, "\x03\xed"), {{Kind::failure, "", 1002}}},
        {"close reason not UTF-8", frame(0x88, "\x03\xe8\xff"), {{Kind::failure, "", 1007}}},
        {"not deflate data", frame(0xC1, "\xff\xff\xff\xff"), {{Kind::failure, "", 1007}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole input at once, then single bytes, which cut inside header, length and key; 3
        // and 7 fall out of step with the four byte key.
        for (const std::size_t step :
             {c.bytes.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE(step);
            EXPECT_EQ(readAll(c.bytes, step, c.compression), c.expected);
        }
    }
}

TEST(FrameReader, DecompressedSizeCountsAgainstTheCap) {
    const std::string huge(cap + 1, 'z');  // deflates to a few KiB
    // The frame's own length is far below the cap, so the failure can only come from counting the
    // inflated bytes.
    EXPECT_EQ(readAll(frame(0xC1, deflated(huge)), 1u << 16, true),
              (std::vector<Seen>{{Kind::failure, "", 1009}}));
}

// Every status a close frame can carry, by range: those a peer may send
// (RFC 6455 section 7.4 and the IANA registry) are read, any other fails with 1002.
TEST(FrameReader, CloseStatusIsTakenOnlyFromTheRangesAPeerMaySend) {
    struct Range {
        unsigned first, last;
        bool valid;
    };
    const Range ranges[] = {
        {0, 999, false},     {1000, 1003, true}, {1004, 1006, false},  {1007, 1014, true},
        {1015, 2999, false}, {3000, 4999, true}, {5000, 65535, false},
    };
    unsigned next = 0;
    for (const Range& range : ranges) {
        // After 0 to 999 next is 1000, which the second range must start with; a gap or an overlap
        // stops the test here.
        ASSERT_EQ(range.first, next);  // the ranges cover every status, once
        next = range.last + 1;
        for (unsigned code = range.first; code <= range.last; ++code) {
            // The status goes highest byte first: 1000 is 0x03e8, sent as 03 e8. No reason
            // follows, hence the empty payload expected below.
            const std::string status{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
            const std::vector<Seen> expected = {
                range.valid ? Seen{Kind::close, "", static_cast<std::uint16_t>(code)}
                            : Seen{Kind::failure, "", 1002}};
            // ASSERT stops at the first wrong status instead of reporting thousands.
            ASSERT_EQ(readAll(frame(0x88, status), 64), expected) << "status " << code;
        }
    }
    EXPECT_EQ(next, 65536u);
}

TEST(FrameReader, LongPayloadLandsDirectlyInTheMessage) {
    const std::string payload(300000, 'q');
    std::string bytes = frame(0x81, payload);
    FrameReader reader(cap, false);
    // The header takes 14 bytes here: two, eight of length and four of key. So 6 payload bytes
    // come along, and the next one needs the key's third byte.
    std::span<char> head(bytes.data(), 20);  // the header and a little payload
    ASSERT_EQ(reader.next(head, scratch()).kind, Kind::needMore);
    std::size_t at = 20;
    while (at < bytes.size()) {
        // Asked for anew in each round, since the last one used up part or all of the previous
        // target.
        const std::span<char> target = reader.directTarget();
        ASSERT_FALSE(target.empty());
        const std::size_t size = std::min<std::size_t>({target.size(), 50000, bytes.size() - at});
        std::copy_n(bytes.data() + at, size, target.data());
        reader.received(size, target.size());
        at += size;
    }
    // With no input left to read, the message must come from what was written into the targets.
    std::span<char> none;
    const PeerItem item = reader.next(none, scratch());
    ASSERT_EQ(item.kind, Kind::text);
    EXPECT_EQ(item.payload, payload);
    EXPECT_TRUE(reader.directTarget().empty());
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"plain ASCII, longer than eight bytes", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
        {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
        {"\xc0\xaf", false},                             // overlong
        {"\xe0\x80\xaf", false},                         // overlong
        {"\xf0\x80\x80\xaf", false},                     // overlong
        {"\xed\xa0\x80", false},                         // a surrogate
        {"\xf4\x90\x80\x80", false},                     // past U+10FFFF
        {"abc\xe2\x82", false},                          // cut short
        {"\x80", false},                                 // a lone continuation
        {"\xe2\x28\xa1", false},                         // a bad continuation
    };
    // PrintToString escapes the bytes that are not printable, so a failed case can still be
    // recognised.
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(vesk::detail::isValidUtf8(text), valid) << testing::PrintToString(text);
}

}  // namespace
