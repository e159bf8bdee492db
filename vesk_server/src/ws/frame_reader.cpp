/*
 * Turns the masked bytes of one connection into whole messages and control items. next alternates
 * between collecting a header and consuming remaining_ payload bytes, with inFrame_ telling which,
 * until a frame completes an item. A message lying whole in input is unmasked and judged there,
 * while other payloads gather in buffers_, whose growth is charged to the message's hold. For a
 * long payload the caller can avoid the extra copy: roomForRead sizes the read, directTarget lends
 * the message's tail, received settles what landed, and next then finishes the frame even with
 * empty input.
 */
#include "ws/frame_reader.hpp"

#include <algorithm>
#include <cstring>

#include "memory/loop_scratch.hpp"
#include "ws/inflate.hpp"

namespace vesk::detail {
namespace {

constexpr std::uint8_t opContinuation = 0x0;
constexpr std::uint8_t opText = 0x1;
constexpr std::uint8_t opBinary = 0x2;
constexpr std::uint8_t opClose = 0x8;
constexpr std::uint8_t opPing = 0x9;
constexpr std::uint8_t opPong = 0xA;

// A payload this long or longer is read straight into the message, in steps
// of at most directStepBytes, rather than through the shared landing buffer.
constexpr std::uint64_t directMinBytes = 32u << 10;
// The decompression buffer is the loop's, lent to each connection in turn;
// it is given back when a large message has grown it past this.
constexpr std::size_t keptInflatedBytes = 64u << 10;

PeerItem failure(std::uint16_t code) {
    return {PeerItem::Kind::failure, {}, code};
}

std::uint64_t bigEndian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

// The codes a peer may close with (RFC 6455 section 7.4 and the IANA registry).
bool isValidCloseCode(std::uint16_t code) {
    if (code >= 3000 && code <= 4999)
        return true;
    // 1004 to 1006 and 1015 are left out: they are reserved and may not appear in a close frame.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

PeerItem messageItem(std::uint8_t opcode, std::string_view payload) {
    if (opcode == opBinary)
        return {PeerItem::Kind::binary, payload};
    if (!isValidUtf8(payload))
        return failure(closeBadPayload);
    return {PeerItem::Kind::text, payload};
}

// A text message is checked here unless it is large; a large one is given
// as it came, to be checked off the loop.
PeerItem arrivedItem(std::uint8_t opcode, std::string_view payload, bool compressed,
                     std::size_t maxBytes, LoopScratch& scratch) {
    if (!compressed) {
        if (opcode == opText && payload.size() > FrameReader::largeTextBytes)
            return {PeerItem::Kind::largeText, payload};
        return messageItem(opcode, payload);
    }
    // The loop inflates at most largeTextBytes even when a larger message is allowed. With
    // maxBytes at 1 MiB the limit is 1 MiB and passing it is closeTooBig. With 16 MiB the limit is
    // 4 MiB, and a text passing it goes on still deflated, for LargeMessage to inflate from the
    // start.
    const std::size_t limit = std::min(maxBytes, FrameReader::largeTextBytes);
    GrowingBuffer& out = scratch.inflated;
    switch (inflatePayload(payload, limit, scratch.inflater, out)) {
        case Inflated::whole:
            return messageItem(opcode, out.view());
        case Inflated::notDeflate:
            return failure(closeBadPayload);
        case Inflated::overLimit:
            if (limit == maxBytes)
                return failure(closeTooBig);
            if (opcode != opText)
                return {PeerItem::Kind::binary, {}};
            return {PeerItem::Kind::largeText, payload, 0, true};
    }
    return failure(closeBadPayload);
}

}  // namespace

PeerItem FrameReader::next(std::span<char>& input, LoopScratch& scratch, ReceiveRoom& room) {
    releaseBuffers();
    for (;;) {
        if (!inFrame_) {
            if (!takeHeader(input))
                return {};
            if (PeerItem started = startFrame(input, scratch);
                started.kind != PeerItem::Kind::needMore)
                return started;
        }
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        if (take > 0) {
            // A small frame whose header came alone: its payload, all here
            // now, is handled where it lies, as in startFrame.
            if (opcode_ != opContinuation && opcode_ < opClose && fin_ && messageSize() == 0 &&
                remaining_ <= input.size())
                return wholeMessageAt(input, take, scratch);
            char* landed;
            if (opcode_ >= opClose) {
                std::string& target = control();
                target.append(input.data(), take);
                landed = target.data() + target.size() - take;
            } else {
                reserveMessage(messageSize() + take, room);
                GrowingBuffer& target = message();
                target.append(input.data(), take);
                landed = target.data() + target.size() - take;
            }
            // The copy is unmasked, not input; maskPhase_ carries the key's position over to the
            // next piece.
            unmask(landed, take);
            input = input.subspan(take);
            remaining_ -= take;
        }
        // Bytes still due mean that input is used up. An empty payload skips the copy above and
        // finishes at once, as does a frame whose last bytes came through received.
        if (remaining_ > 0)
            return {};
        if (PeerItem done = finishFrame(scratch); done.kind != PeerItem::Kind::needMore)
            return done;
    }
}

std::span<char> FrameReader::directTarget(ReceiveRoom& room, std::size_t limit) {
    // Control frames and short remainders are left to next. With full reads and ample room, a 530
    // KiB payload takes two direct steps of 256 KiB and leaves 18 KiB for the landing buffer.
    if (!inFrame_ || opcode_ >= opClose || remaining_ < directMinBytes)
        return {};
    const std::size_t size = std::min(
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, directStepBytes)), limit);
    if (size == 0)
        return {};
    const std::size_t at = messageSize();
    reserveMessage(at + size, room);
    GrowingBuffer& buffer = message();
    // The message now covers bytes not yet read, so its size is wrong until received cuts it back;
    // next must not run in between.
    buffer.resize(at + size);
    return {buffer.data() + at, size};
}

void FrameReader::received(std::size_t size, std::size_t offered) {
    // Called right after directTarget: what it offered is the tail of the message.
    GrowingBuffer& buffer = message();
    // With 100 KiB held and 256 KiB offered the size is 356 KiB; if 40 KiB landed, they start at
    // 100 KiB and the message ends at 140 KiB.
    const std::size_t at = buffer.size() - offered;
    unmask(buffer.data() + at, size);
    buffer.resize(at + size);
    remaining_ -= size;
}

// Without any room, only what is handled where it lands is read.
FrameReader::ReadRoom FrameReader::roomForRead(ReceiveBudget& budget,
                                               std::size_t landingBytes) noexcept {
    // A grant made while the hold waited is used first, then capacity not yet filled; only the
    // shortfall is asked of the budget. Wanting 16 KiB with 10 KiB spare and no grant asks for 6
    // KiB, and if none is given the read is limited to 10 KiB.
    ReceiveHold* held = hold();
    std::size_t allowance = held ? held->takeAllowance() : 0;
    const std::size_t spare = spareRoom();
    const std::size_t wanted = readWanted(landingBytes);
    if (allowance + spare < wanted)
        allowance += budget.reserve(held, wanted - allowance - spare);
    if (const std::size_t limit = std::min(wanted, allowance + spare); limit > 0)
        return {limit, allowance, wanted, false};
    return {inPlaceBytes(landingBytes), allowance, wanted, true};
}

std::size_t FrameReader::readWanted(std::size_t maxBytes) const noexcept {
    if (inFrame_ && opcode_ < opClose && remaining_ >= directMinBytes)
        return static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, directStepBytes));
    return maxBytes;
}

std::size_t FrameReader::spareRoom() const noexcept {
    if (!buffers_ || !inMessage_)
        return 0;
    return buffers_->message.capacity() - buffers_->message.size();
}

std::size_t FrameReader::inPlaceBytes(std::size_t landingBytes) const noexcept {
    if (!inFrame_) {
        if (inMessage_)
            return 0;  // the next frame joins a message that needs room
        // Enough to learn the header's length, then just its rest, so that no payload byte arrives
        // with it. With two bytes in and a masked frame's 16-bit length due, this is 8 - 2 = 6.
        return (headerHave_ < 2 ? 2 : headerSize()) - headerHave_;
    }
    if (opcode_ >= opClose)
        return static_cast<std::size_t>(remaining_);  // at most 125 bytes
    // None of the payload may be stored yet and it must fit the landing buffer, or next could not
    // hand it whole to wholeMessageAt.
    if (opcode_ != opContinuation && fin_ && messageSize() == 0 && remaining_ <= landingBytes)
        return static_cast<std::size_t>(remaining_);
    return 0;
}

ReceiveHold& FrameReader::ensureHold() {
    if (!buffers_)
        buffers_ = std::make_unique<Buffers>();
    return buffers_->hold;
}

// The message's buffer grows to hold size bytes: by doubling (up to the cap,
// and to no more than this frame needs when it ends the message) when the
// room allows, else by just what is needed.
void FrameReader::reserveMessage(std::size_t size, ReceiveRoom& room) {
    GrowingBuffer& buffer = message();
    if (size <= buffer.capacity())
        return;
    ReceiveHold& hold = buffers_->hold;
    // Say 64 KiB are full and counted, 1 KiB more is to be stored and the cap is far off.
    // Preferred is 128 KiB, so 1 KiB is asked for as needed and 63 KiB as extra. If this is the
    // final frame with 10 KiB left, preferred drops to 74 KiB and the extra to 9 KiB.
    std::size_t preferred =
        std::max(size, std::min<std::size_t>(2 * buffer.capacity(), maxMessageBytes_));
    if (inFrame_ && fin_) {
        const std::size_t whole = buffer.size() + remaining_;
        preferred = std::min(preferred, std::max(size, whole));
        buffer.expect(whole);
    }
    // Growth is measured from what the hold already counts, not from the capacity, and the buffer
    // is then reserved to the new count, so that the budget covers it.
    const std::size_t counted = hold.bytes();
    const std::size_t need = size - std::min(size, counted);
    const std::size_t grown = room.grow(hold, need, preferred - size);
    buffer.reserve(counted + grown);
}

std::size_t FrameReader::headerSize() const noexcept {
    // Needs the first two header bytes. A masked frame with a 16-bit length takes 2 + 2 + 4 = 8
    // bytes; the longest form, 2 + 8 + 4 = 14, fills header_ exactly.
    const unsigned length7 = header_[1] & 0x7f;
    return 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + (header_[1] & 0x80 ? 4 : 0);
}

bool FrameReader::takeHeader(std::span<char>& input) {
    while (headerHave_ < 2 || headerHave_ < headerSize()) {
        if (input.empty())
            return false;
        const std::size_t want = (headerHave_ < 2 ? 2 : headerSize()) - headerHave_;
        const std::size_t take = std::min(want, input.size());
        std::memcpy(header_ + headerHave_, input.data(), take);
        headerHave_ = static_cast<std::uint8_t>(headerHave_ + take);
        input = input.subspan(take);
    }
    return true;
}

PeerItem FrameReader::startFrame(std::span<char>& input, LoopScratch& scratch) {
    const std::size_t size = headerSize();
    headerHave_ = 0;
    fin_ = header_[0] & 0x80;
    const bool rsv1 = header_[0] & 0x40;
    opcode_ = header_[0] & 0x0f;
    const unsigned length7 = header_[1] & 0x7f;
    std::uint64_t length = length7;
    if (length7 == 126) {
        length = bigEndian(header_ + 2, 2);
        if (length < 126)
            return failure(closeProtocolError);  // not the shortest form
    } else if (length7 == 127) {
        length = bigEndian(header_ + 2, 8);
        if (length <= 0xffff || length >> 63)
            return failure(closeProtocolError);
    }
    if ((header_[0] & 0x30) || !(header_[1] & 0x80))
        return failure(closeProtocolError);  // reserved bits, or a client frame unmasked
    if (opcode_ >= opClose) {
        if (opcode_ > opPong || !fin_ || rsv1 || length > 125)
            return failure(closeProtocolError);
        // A fragmented message keeps buffers_ alive across control frames, so an earlier ping's
        // payload may still be here.
        if (buffers_)
            buffers_->control.clear();
    } else if (opcode_ == opContinuation) {
        if (!inMessage_ || rsv1)
            return failure(closeProtocolError);
    } else if (opcode_ == opText || opcode_ == opBinary) {
        if (inMessage_ || (rsv1 && !compressionAgreed_))
            return failure(closeProtocolError);
        // The message's kind and compression come from its first frame and are kept apart from
        // opcode_, which a control frame between fragments overwrites.
        inMessage_ = true;
        compressed_ = rsv1;
        messageOpcode_ = opcode_;
    } else {
        return failure(closeProtocolError);
    }
    // What is held never exceeds the cap, so the subtraction cannot wrap. For a compressed message
    // this bounds the deflated size; the inflated size is checked when it is inflated.
    if (opcode_ < opClose && length > maxMessageBytes_ - messageSize())
        return failure(closeTooBig);
    std::memcpy(&mask_, header_ + size - 4, 4);
    maskPhase_ = 0;
    remaining_ = length;
    inFrame_ = true;

    // The common case: a whole small message in one frame, all of it at
    // hand. It is unmasked where it lies and handed over (or inflated)
    // without a copy.
    if (opcode_ != opContinuation && opcode_ < opClose && fin_ && length <= input.size())
        return wholeMessageAt(input, static_cast<std::size_t>(length), scratch);
    return {};
}

// The first bytes of input are the whole payload of a message in one frame.
PeerItem FrameReader::wholeMessageAt(std::span<char>& input, std::size_t bytes,
                                     LoopScratch& scratch) {
    unmask(input.data(), bytes);
    const std::string_view payload(input.data(), bytes);
    // An uncompressed item goes on viewing these bytes after input has moved past them, so the
    // caller must not reuse them before it is done with the item.
    input = input.subspan(bytes);
    remaining_ = 0;
    inFrame_ = false;
    inMessage_ = false;
    return arrivedItem(messageOpcode_, payload, compressed_, maxMessageBytes_, scratch);
}

PeerItem FrameReader::finishFrame(LoopScratch& scratch) {
    inFrame_ = false;
    // A control frame leaves inMessage_ alone, so a fragmented message goes on after it.
    if (opcode_ >= opClose)
        return controlItem();
    if (!fin_)
        return {};
    inMessage_ = false;
    return finishMessage(scratch);
}

PeerItem FrameReader::finishMessage(LoopScratch& scratch) {
    // A message made up only of empty fragments has never created buffers_.
    const std::string_view payload = buffers_ ? buffers_->message.view() : "";
    return arrivedItem(messageOpcode_, payload, compressed_, maxMessageBytes_, scratch);
}

PeerItem FrameReader::controlItem() {
    const std::string_view payload = buffers_ ? std::string_view(buffers_->control) : "";
    if (opcode_ == opPing)
        return {PeerItem::Kind::ping, payload};
    if (opcode_ == opPong)
        return {PeerItem::Kind::pong, payload};
    if (payload.empty())
        return {PeerItem::Kind::close, {}, 0};
    // A status takes two bytes, so one alone is malformed. The bytes 0x03 0xE8 followed by "bye"
    // give code 1000 and reason "bye".
    if (payload.size() == 1)
        return failure(closeProtocolError);
    const auto code = static_cast<std::uint16_t>(
        bigEndian(reinterpret_cast<const unsigned char*>(payload.data()), 2));
    if (!isValidCloseCode(code))
        return failure(closeProtocolError);
    const std::string_view reason = payload.substr(2);
    if (!isValidUtf8(reason))
        return failure(closeBadPayload);
    return {PeerItem::Kind::close, reason, code};
}

void FrameReader::unmask(char* data, std::size_t size) noexcept {
    unsigned char key[4];
    std::memcpy(key, &mask_, 4);
    std::size_t i = 0;
    // Byte by byte until the key lines up, then eight bytes at a time.
    for (; i < size && maskPhase_ != 0; ++i, maskPhase_ = (maskPhase_ + 1) & 3)
        data[i] = static_cast<char>(data[i] ^ key[maskPhase_]);
    std::uint64_t wide;
    std::memcpy(&wide, key, 4);
    std::memcpy(reinterpret_cast<char*>(&wide) + 4, key, 4);
    // Eight bytes are two whole turns of the key, so maskPhase_ stays 0 and is right for the tail
    // loop.
    for (; i + 8 <= size; i += 8) {
        std::uint64_t block;
        std::memcpy(&block, data + i, 8);
        block ^= wide;
        std::memcpy(data + i, &block, 8);
    }
    for (; i < size; ++i, maskPhase_ = (maskPhase_ + 1) & 3)
        data[i] = static_cast<char>(data[i] ^ key[maskPhase_]);
}

GrowingBuffer& FrameReader::message() {
    if (!buffers_)
        buffers_ = std::make_unique<Buffers>();
    return buffers_->message;
}

std::string& FrameReader::control() {
    if (!buffers_)
        buffers_ = std::make_unique<Buffers>();
    return buffers_->control;
}

// The last item's payload is no longer needed: between messages nothing is kept.
void FrameReader::releaseBuffers() {
    // This runs at the start of next, which is what ends the previous item's payload. Buffers with
    // a waiting hold are spared, since the hold lives inside them.
    if (buffers_ && !inMessage_ && !inFrame_ && !buffers_->hold.waiting())
        buffers_.reset();
}

void FrameReader::discard() noexcept {
    buffers_.reset();
    inFrame_ = false;
    inMessage_ = false;
}

std::unique_ptr<FrameReader::Buffers> FrameReader::takeMessage(std::string_view payload) {
    // Matching pointers mean the message was gathered here, so the buffers change hands without a
    // copy. Otherwise the payload views bytes the reader does not own and is copied. Call this
    // before next, which would free the buffers.
    if (buffers_ && payload.data() == buffers_->message.data()) {
        buffers_->hold.complete();
        return std::move(buffers_);
    }
    auto taken = std::make_unique<Buffers>();
    taken->message.append(payload);
    return taken;
}

std::size_t FrameReader::releaseInflated(LoopScratch& scratch) noexcept {
    GrowingBuffer& inflated = scratch.inflated;
    const std::size_t capacity = inflated.capacity();
    if (capacity <= keptInflatedBytes)
        return 0;
    inflated = GrowingBuffer();
    return capacity;
}

bool isValidUtf8(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Plain ASCII eight bytes at a time.
        if (i + 8 <= size) {
            std::uint64_t block;
            std::memcpy(&block, bytes + i, 8);
            if ((block & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t followers;
        // Narrowing the second byte is enough to rule these out: 0xE0 0x80 would begin a value
        // that fits in fewer bytes, so 0xE0 demands at least 0xA0.
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            followers = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            followers = 2;
            if (lead == 0xE0)
                low = 0xA0;  // overlong
            if (lead == 0xED)
                high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            followers = 3;
            if (lead == 0xF0)
                low = 0x90;  // overlong
            if (lead == 0xF4)
                high = 0x8F;  // past U+10FFFF
        } else {
            // A follower without a lead, 0xC0 or 0xC1 (overlong), or 0xF5 and above.
            return false;
        }
        // A character cut off by the end: 0xE2 0x82 leaves two bytes where three are needed. This
        // also keeps the reads below within the text.
        if (size - i <= followers)
            return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (std::size_t k = 2; k <= followers; ++k)
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
        i += followers + 1;
    }
    return true;
}

}  // namespace vesk::detail
