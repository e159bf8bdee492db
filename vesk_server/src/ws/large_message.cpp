/*
 * Finishes a large text message in two stages. On the worker thread prepare inflates, checks and
 * parses it, then settles which buffer holds the text to relay; back on the loop, relayed turns
 * that buffer into one shared outgoing message. The envelope's views point into the message text,
 * so that text must stay put while they are used.
 */
#include "ws/large_message.hpp"

#include <exception>

#include <boost/beast/zlib/inflate_stream.hpp>

#include "limits/byte_count.hpp"
#include "ws/inflate.hpp"

namespace vesk::detail {

LargeMessage::LargeMessage(std::unique_ptr<FrameReader::Buffers> arrived, bool compressed,
                           std::size_t maxMessageBytes)
    : arrived_(std::move(arrived)), compressed_(compressed), maxMessageBytes_(maxMessageBytes) {
    // Written on the worker thread, whose own heap would keep what they
    // leave at its top: pages of their own go back to the system when freed.
    inflated_.wantOwnPages();
    relayText_.wantOwnPages();
}

std::string_view LargeMessage::text() const noexcept {
    return compressed_ ? inflated_.view() : arrived_->message.view();
}

void LargeMessage::fail(std::uint16_t code, std::string text) noexcept {
    failureCode_ = code;
    failureText_ = std::move(text);
    // Resetting the envelope is what marks the failure: envelope() then gives null and relayed
    // refuses, even when the error came after parsing.
    envelope_.reset();
}

void LargeMessage::prepare() noexcept {
    try {
        if (compressed_) {
            boost::beast::zlib::inflate_stream inflater;
            switch (
                inflatePayload(arrived_->message.view(), maxMessageBytes_, inflater, inflated_)) {
                case Inflated::whole:
                    break;
                case Inflated::overLimit:
                    return fail(closeTooBig, "message larger than " + byteCount(maxMessageBytes_));
                case Inflated::notDeflate:
                    return fail(closeBadPayload);
            }
        }
        if (!isValidUtf8(text()))
            return fail(closeBadPayload);
        envelope_.emplace(text());
        makeRelayText();
    } catch (const std::exception& e) {
        fail(0, e.what());
    }
}

// The relay passes {"event":<event>,"data":<data>} on. Most devices write
// their messages just so, and then the text itself goes out.
void LargeMessage::makeRelayText() {
    std::string shell;
    EnvelopeText(envelope_->event(), {}).appendTo(shell);  // {"event":...,"data":}
    const std::string_view head = std::string_view(shell).substr(0, shell.size() - 1);
    const std::string_view message = text();
    const std::string_view data = envelope_->data();
    // For an event "a" the head {"event":"a","data": is 20 bytes, so with data 5 the text must be
    // 22 bytes long to go out as it came. A space after the comma makes it 23, and it is written
    // anew.
    textAsItCame_ = message.size() == head.size() + data.size() + 1 && message.starts_with(head) &&
                    data.data() == message.data() + head.size() && message.back() == '}';
    if (textAsItCame_)
        return;
    relayText_.reserve(head.size() + data.size() + 1);
    relayText_.append(head);
    relayText_.append(data);
    relayText_.append("}", 1);
}

Outgoing LargeMessage::relayed(SendBudget& budget, std::string_view event, std::string_view data) {
    // Data pointers are compared, not bytes, so only this envelope's own data qualifies; equal
    // data held elsewhere gives null.
    if (!envelope_ || data.data() != envelope_->data().data() ||
        data.size() != envelope_->data().size() || event != envelope_->event())
        return nullptr;
    // The buffer is moved away on the first call, so the result is kept for later ones.
    if (!relayed_) {
        GrowingBuffer& text = !textAsItCame_ ? relayText_
                              : compressed_  ? inflated_
                                             : arrived_->message;
        relayed_ = makeTextMessage(budget, std::move(text));
    }
    return relayed_;
}

}  // namespace vesk::detail
