#include "http/opening_handshake.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/accept_key.hpp"
#include "http/deflate_offer.hpp"
#include "http/presented_key.hpp"
#include "loop/loop_context.hpp"
#include "loop/output.hpp"

namespace vesk::detail {
namespace {

// A peer gets this long to send its whole opening request.
constexpr auto upgradeDeadline = std::chrono::seconds(30);
// The first byte of a TLS connection: a handshake record's type, or the
// high bit of an SSLv2-format hello's length, which no HTTP request has.
constexpr unsigned char tlsHandshakeRecord = 0x16;
constexpr unsigned char sslV2Length = 0x80;
// What a TLS handshake allocates and frees on its way (its flights, key
// shares, the certificate's signature, its transcript), about: counted as
// released once it ends, so that a crowd of handshakes leaves the heap as it
// found it.
constexpr std::size_t tlsHandshakeScratchBytes = 32u << 10;
// A longer request (the parser's own default) is refused.
constexpr std::uint32_t maxRequestBytes = 8u << 10;

constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// For a request in another WebSocket version: the one we speak, so that a
// client able to speak it can retry.
constexpr std::string_view badVersion =
    "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
// For a request without a listed device key. HTTP asks a 401 to name the
// scheme that would do (RFC 9110 section 11.6.1).
constexpr std::string_view unauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
// For a browser page from an Origin the administrator did not list.
constexpr std::string_view forbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// 22 base64 digits and "==" carry 132 bits: the last digit's low four bits
// are padding and must be zero, leaving one of A, Q, g and w.
bool isBase64Of16Bytes(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==")
        return false;
    // Spelled out rather than std::isalnum, which follows the locale.
    const bool digits = std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    });
    return digits && std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

// Repeated field lines are one list, each line's elements after the
// previous line's (RFC 9110 section 5.3): "Connection: keep-alive" then
// "Connection: Upgrade" asks for the upgrade.
bool listHasToken(const UpgradeRequest& request, http::field field, std::string_view token) {
    const auto [first, last] = request.equal_range(field);
    if (first == last)
        return false;
    if (std::next(first) == last)
        return http::token_list{first->value()}.exists(token);
    std::string joined;
    for (auto line = first; line != last; ++line) {
        if (line != first)
            joined += ", ";
        joined.append(line->value());
    }
    return http::token_list{joined}.exists(token);
}

bool speaksVersion13(const UpgradeRequest& request) {
    return request.count(http::field::sec_websocket_version) == 1 &&
           request[http::field::sec_websocket_version] == "13";
}

}  // namespace

std::size_t putRequest(http::request_parser<http::empty_body>& parser, std::string_view text,
                       boost::system::error_code& ec) {
    std::size_t skipped = 0;
    if (text.starts_with("\r\n")) {
        skipped = 2;
        text.remove_prefix(skipped);
    } else if (text == "\r") {
        ec = http::error::need_more;
        return 0;
    }
    // The parser knows only 1.0 and 1.1, and looks at the request line once
    // the whole header is there, so a complete line is all it ever reads.
    constexpr std::string_view laterMinor = " HTTP/1.";
    const std::size_t lineEnd = text.find("\r\n");
    if (lineEnd != std::string_view::npos && lineEnd > laterMinor.size() &&
        text.substr(lineEnd - laterMinor.size() - 1, laterMinor.size()) == laterMinor &&
        text[lineEnd - 1] >= '2' && text[lineEnd - 1] <= '9') {
        std::string asHttp11(text);
        asHttp11[lineEnd - 1] = '1';
        return skipped + parser.put(asio::buffer(asHttp11), ec);
    }
    return skipped + parser.put(asio::buffer(text.data(), text.size()), ec);
}

// Connection and Upgrade are lists, so they may come on several lines;
// Host, the key and the version must each come on exactly one.
bool isWebSocketUpgrade(const UpgradeRequest& request) {
    return request.method() == http::verb::get && request.version() == 11 &&
           request.count(http::field::host) == 1 &&
           listHasToken(request, http::field::connection, "upgrade") &&
           listHasToken(request, http::field::upgrade, "websocket") && speaksVersion13(request) &&
           request.count(http::field::sec_websocket_key) == 1 &&
           isBase64Of16Bytes(request[http::field::sec_websocket_key]);
}

bool asksForAnotherVersion(const UpgradeRequest& request) {
    return request.count(http::field::sec_websocket_version) != 0 && !speaksVersion13(request);
}

bool comesFromAllowedOrigin(const UpgradeRequest& request,
                            const std::vector<std::string>& allowed) {
    const std::size_t origins = request.count(http::field::origin);
    if (origins == 0)
        return true;
    // Two Origin lines say two different things: neither is believed.
    if (origins != 1)
        return false;
    const std::string_view origin = request[http::field::origin];
    return std::any_of(allowed.begin(), allowed.end(), [origin](const std::string& listed) {
        return beast::iequals(origin, listed);
    });
}

std::shared_ptr<const DeviceKey> admittedKey(const UpgradeRequest& request,
                                             const DeviceKeys& keys) {
    const PresentedKey presented = presentedKey(request);
    return presented.kind == PresentedKey::Kind::one ? keys.find(presented.key) : nullptr;
}

UpgradeAnswer answerUpgrade(const UpgradeRequest& request) {
    UpgradeAnswer answer;
    answer.text =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    answer.text += acceptKey(request[http::field::sec_websocket_key]);
    answer.text += "\r\n";
    if (const auto window = agreedWindow(request)) {
        // client_max_window_bits is never named: we inflate with the widest
        // window, so whatever the client compresses with is fine.
        answer.text +=
            "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
            "client_no_context_takeover";
        if (window->setByOffer)
            answer.text += "; server_max_window_bits=" + std::to_string(window->bits);
        answer.text += "\r\n";
        answer.serverWindowBits = window->bits;
    }
    answer.text += "\r\n";
    return answer;
}

namespace {

class UpgradeReader : public std::enable_shared_from_this<UpgradeReader> {
public:
    UpgradeReader(Socket socket, Admission admission,
                  std::function<void(PendingUpgrade&&)> onUpgrade)
        : socket_(std::move(socket)),
          deadline_(socket_.get_executor()),
          admission_(std::move(admission)),
          onUpgrade_(std::move(onUpgrade)) {}

    // A client sends its request as soon as it is connected, so it is often
    // here by the time the connection is accepted: reading at once then
    // spares a wait, the system call that arms it, and the deadline.
    void start() {
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        onReadable();
    }

private:
    void armDeadline() {
        if (deadlineSet_)
            return;
        deadlineSet_ = true;
        deadline_.expires_after(upgradeDeadline);
        deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec && self->socket_.is_open())
                self->giveUp("upgrade abandoned: no complete request within 30 s");
        });
    }

    void waitReadable() {
        armDeadline();
        // What TLS has taken off the socket already never makes it readable.
        if (tls_ && tls_->hasBufferedInput())
            return asio::post(socket_.get_executor(), [self = shared_from_this()] {
                if (self->socket_.is_open())
                    self->onReadable();
            });
        socket_.async_wait(Socket::wait_read,
                           [self = shared_from_this()](boost::system::error_code ec) {
                               if (!ec && self->socket_.is_open())
                                   self->onReadable();
                           });
    }

    // The TLS handshake's flights may fill the socket.
    void waitWritable() {
        armDeadline();
        socket_.async_wait(Socket::wait_write,
                           [self = shared_from_this()](boost::system::error_code ec) {
                               if (!ec && self->socket_.is_open())
                                   self->onReadable();
                           });
    }

    enum class Secured { yes, waiting, failed };
    // With TLS credentials: the first byte says TLS or plain, without being
    // taken off the socket; a TLS connection then has its handshake.
    Secured secure() {
        if (!admission_.tls)
            return Secured::yes;
        if (!sniffed_) {
            unsigned char first = 0;
            boost::system::error_code ec;
            const std::size_t size =
                socket_.receive(asio::buffer(&first, 1), Socket::message_peek, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                waitReadable();
                return Secured::waiting;
            }
            if (ec || size == 0) {
                giveUp("upgrade abandoned: " + (ec ? ec.message() : std::string("end of stream")));
                return Secured::failed;
            }
            sniffed_ = true;
            if (first == tlsHandshakeRecord || (first & sslV2Length) != 0)
                tls_ = std::make_unique<TlsStream>(
                    admission_.tls->context(),
                    LoopContext::of(socket_.get_executor()).scratch().tlsInput);
        }
        if (!tls_)
            return Secured::yes;
        // What TLS sealed and the socket did not take whole goes first: a
        // flight, or the end of a TLS 1.2 handshake, whose Finished the
        // device waits for before it sends its request.
        if (!sendSealed()) {
            waitWritable();
            return Secured::waiting;
        }
        if (handshaken_)
            return Secured::yes;
        auto& giveBack = LoopContext::of(socket_.get_executor()).giveBack();
        switch (tls_->handshake(socket_)) {
            case TlsStream::Step::done:
                handshaken_ = true;
                giveBack.released(tlsHandshakeScratchBytes);
                if (!sendSealed()) {
                    waitWritable();
                    return Secured::waiting;
                }
                return Secured::yes;
            case TlsStream::Step::wantRead:
                if (sendSealed())
                    waitReadable();
                else
                    waitWritable();
                return Secured::waiting;
            case TlsStream::Step::failed:
                break;
        }
        sendSealed();  // the alert that says why, if the socket takes it
        giveBack.released(tlsHandshakeScratchBytes);
        giveUpLogged(*admission_.tlsRefusals, "TLS handshake failed: " + tls_->failure());
        return Secured::failed;
    }

    // Writes what TLS has sealed, as far as the socket takes it; true when
    // it took everything.
    bool sendSealed() {
        const std::string_view sealed = tls_->sealed();
        if (sealed.empty())
            return true;
        boost::system::error_code ec;
        const std::size_t sent = socket_.write_some(asio::buffer(sealed.data(), sealed.size()), ec);
        tls_->sent(ec ? 0 : sent);
        return !ec && sent == sealed.size();
    }

    std::size_t readSome(std::span<char> buffer, boost::system::error_code& ec) {
        if (tls_)
            return tls_->readSome(socket_, buffer, ec);
        return socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    }

    void onReadable() {
        if (secure() != Secured::yes)
            return;
        auto& landing = LoopContext::of(socket_.get_executor()).scratch().landing;
        boost::system::error_code ec;
        const std::size_t size = readSome(landing, ec);
        // What TLS answered as it read (a renegotiation refused, an alert)
        // goes now, not with whatever the device sends next. It is a few
        // bytes, which the socket takes; should it not, the rest goes first
        // at the next step.
        if (tls_)
            sendSealed();
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            return waitReadable();
        if (ec)
            return giveUp("upgrade abandoned: " + ec.message());
        // Parsed where it landed unless earlier pieces wait in received_.
        std::string_view request(landing.data(), size);
        if (!received_.empty())
            request = received_.append(request);

        http::request_parser<http::empty_body> parser;
        parser.eager(true);
        parser.header_limit(maxRequestBytes);
        const std::size_t used = putRequest(parser, request, ec);
        if (ec == http::error::need_more) {
            if (received_.empty())
                received_.assign(request);
            return waitReadable();
        }
        if (ec)
            return refuse("bad upgrade request: " + ec.message());
        if (!parser.is_done())
            return refuse("bad upgrade request: a body where none belongs");
        if (admission_.requireTls && admission_.tls && !tls_)
            return refuse("upgrade refused: plain connection while TLS is required", forbidden);
        if (asksForAnotherVersion(parser.get()))
            return refuse("not a WebSocket upgrade request: version other than 13", badVersion);
        if (!isWebSocketUpgrade(parser.get()))
            return refuse("not a WebSocket upgrade request");
        if (admission_.allowedOrigins &&
            !comesFromAllowedOrigin(parser.get(), *admission_.allowedOrigins))
            return refuse("upgrade refused: Origin not allowed", forbidden);
        std::shared_ptr<const DeviceKey> key;
        if (admission_.deviceKeys) {
            key = admittedKey(parser.get(), *admission_.deviceKeys);
            if (!key)
                return refuseKey();
        }
        deadline_.cancel();
        UpgradeAnswer answer = answerUpgrade(parser.get());
        const std::string early(request.substr(used));
        std::exchange(onUpgrade_, nullptr)(
            {std::move(socket_), std::move(answer), early, std::move(key), std::move(tls_)});
    }

    // What was presented is never logged: a key one character off, or
    // another device's in the wrong field, is nearly a secret itself.
    void refuseKey() {
        const std::string line = refusalLine(*admission_.keyRefusals, "no listed device key");
        answerAndClose(unauthorized);
        if (!line.empty())
            devLog(line);
    }

    // The line for a refusal that names the device's address, or none when
    // one from that address was logged less than a minute ago.
    std::string refusalLine(RefusalLog& log, std::string_view why) {
        boost::system::error_code ec;
        const auto peer = socket_.remote_endpoint(ec);
        const std::string address =
            ec ? std::string("an unknown address") : peer.address().to_string();
        return log.line(address, why, std::chrono::steady_clock::now());
    }

    // One write, as far as the socket takes it: refusals are short.
    void answerAndClose(std::string_view answer) {
        boost::system::error_code ignored;
        if (tls_) {
            tls_->seal(answer);
            tls_->closeNotify();
            sendSealed();
        } else {
            socket_.write_some(asio::buffer(answer.data(), answer.size()), ignored);
        }
        socket_.shutdown(Socket::shutdown_both, ignored);
        deadline_.cancel();
        socket_.close(ignored);
    }

    void refuse(const std::string& why, std::string_view answer = badRequest) {
        answerAndClose(answer);
        devLog(why);
    }

    void giveUp(const std::string& why) {
        deadline_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        if (!why.empty())
            devLog(why);
    }

    // The line names the device, so it is made while the socket is open.
    void giveUpLogged(RefusalLog& log, std::string_view why) { giveUp(refusalLine(log, why)); }

    Socket socket_;
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>
        deadline_;
    bool deadlineSet_ = false;
    bool sniffed_ = false;     // TLS or plain is known
    bool handshaken_ = false;  // the TLS handshake is done
    std::unique_ptr<TlsStream> tls_;
    std::string received_;  // a request that came in pieces, so far
    Admission admission_;
    std::function<void(PendingUpgrade&&)> onUpgrade_;
};

}  // namespace

void readUpgrade(Socket socket, Admission admission,
                 std::function<void(PendingUpgrade&&)> onUpgrade) {
    std::make_shared<UpgradeReader>(std::move(socket), std::move(admission), std::move(onUpgrade))
        ->start();
}

}  // namespace vesk::detail
