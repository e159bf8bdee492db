/*
 * Carries JSON lines between the host and the user interfaces connected to a local channel. Each
 * accepted connection becomes a Peer, which its own pending reads and writes keep alive, while the
 * channel holds it only weakly. A line read by a Peer goes through deliver to the handler
 * registered under its name; invoke goes the other way and queues one shared line on each live
 * Peer. Nothing here locks, so calls and completions must run one at a time.
 */
#include "headless/service_channel.hpp"

#include <chrono>
#include <deque>
#include <list>
#include <utility>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "headless/channel_transport.hpp"
#include "vesk/dev_log.hpp"

namespace marlinth {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t maxLineBytes = 64u << 10;
constexpr std::size_t maxBacklogBytes = 1u << 20;

}  // namespace

// One connected user interface: a line reader and a queue of lines to write.
class ServiceChannel::Peer : public std::enable_shared_from_this<Peer> {
public:
    Peer(ChannelStream stream, ServiceChannel& channel)
        : socket_(std::move(stream)), channel_(channel) {}

    void start() { readLine(); }

    // Only one asynchronous write may be under way on the socket, or lines could mix. So a write
    // starts here only when the queue was empty; otherwise the completion in writeNext goes on to
    // the new line.
    void write(std::shared_ptr<const std::string> line) {
        if (!socket_.is_open())
            return;
        // Counts the line being written too, until its write completes. With 1,000,000 bytes
        // waiting, a line of 50,000 makes 1,050,000, over the limit of 1,048,576, and the
        // connection ends.
        backlog_ += line->size();
        if (backlog_ > maxBacklogBytes) {
            vesk::devLog("service channel: a user interface stopped reading; dropped it");
            return stop();
        }
        queue_.push_back(std::move(line));
        if (queue_.size() == 1)
            writeNext();
    }

    // May run several times: closing the socket makes pending operations complete with an error,
    // and they call stop again. The exchange empties whenWritten_ first, so ended runs once.
    void stop() {
        boost::system::error_code ignored;
        socket_.close(ignored);
        if (auto ended = std::exchange(whenWritten_, nullptr))
            ended();
    }

    // Ends the connection once the queue is written; ended runs then.
    void finish(std::function<void()> ended) {
        // Stored before the check, because stop is what calls it. If lines are still queued,
        // writeNext calls stop after the last one.
        whenWritten_ = std::move(ended);
        if (queue_.empty() || !socket_.is_open())
            stop();
    }

    bool open() const { return socket_.is_open(); }

private:
    void readLine() {
        // The buffer limit makes a line that fills 64 KiB without a newline fail with not_found.
        // The captured self keeps the Peer alive until the read completes.
        asio::async_read_until(
            socket_, asio::dynamic_buffer(input_, maxLineBytes), '\n',
            [self = shared_from_this()](boost::system::error_code ec, std::size_t size) {
                if (ec) {
                    if (ec == asio::error::not_found)
                        vesk::devLog(
                            "service channel: request line over 64 KiB; dropped the user "
                            "interface");
                    return self->stop();
                }
                // size includes the newline: {"name":"x"} arrives as 13 bytes and gives a line of
                // 12. Bytes already read beyond it stay in input_ for the next read.
                const std::string line = self->input_.substr(0, size - 1);
                self->input_.erase(0, size);
                self->channel_.deliver(line);
                self->readLine();
            });
    }

    void writeNext() {
        // The buffer only points at the string, so the line stays at the front of the queue until
        // its write has completed.
        asio::async_write(socket_, asio::buffer(*queue_.front()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec)
                                  return self->stop();
                              self->backlog_ -= self->queue_.front()->size();
                              self->queue_.pop_front();
                              if (!self->queue_.empty())
                                  self->writeNext();
                              else if (self->whenWritten_)
                                  self->stop();
                          });
    }

    ChannelStream socket_;
    ServiceChannel& channel_;
    std::string input_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t backlog_ = 0;
    std::function<void()> whenWritten_;
};

struct ServiceChannel::Impl {
    Impl(const asio::any_io_executor& executor, const std::string& path)
        : listener(std::make_unique<ChannelListener>(executor, path)), timer(executor) {}
    std::unique_ptr<ChannelListener> listener;  // until the channel closes
    // Entries whose Peer is gone are cleared out at the next accept.
    std::list<std::weak_ptr<Peer>> peers;
    asio::steady_timer timer;  // bounds closeWhenWritten
};

ServiceChannel::ServiceChannel(std::unique_ptr<Impl> impl, std::string path)
    : impl_(std::move(impl)), path_(std::move(path)) {}

std::shared_ptr<ServiceChannel> ServiceChannel::open(asio::any_io_executor executor,
                                                     std::string path) {
    auto impl = std::make_unique<Impl>(executor, path);
    std::shared_ptr<ServiceChannel> channel(new ServiceChannel(std::move(impl), std::move(path)));
    // Comes after the shared_ptr is made, since weak_from_this is empty until a shared_ptr owns
    // the channel.
    channel->acceptNext();
    return channel;
}

void ServiceChannel::acceptNext() {
    if (!impl_->listener)
        return;  // closing
    impl_->listener->asyncAccept(
        [weak = weak_from_this()](boost::system::error_code ec, ChannelStream stream) {
            const auto self = weak.lock();
            if (!self || ec == asio::error::operation_aborted)
                return;
            if (!ec) {
                auto peer = std::make_shared<Peer>(std::move(stream), *self);
                self->impl_->peers.remove_if([](const auto& p) { return p.expired(); });
                self->impl_->peers.push_back(peer);
                peer->start();
            }
            self->acceptNext();
        });
}

ServiceChannel::~ServiceChannel() {
    for (const auto& weak : impl_->peers)
        if (auto peer = weak.lock())
            peer->stop();
}

void ServiceChannel::closeWhenWritten(std::function<void()> done) {
    // Ends accepting: acceptNext returns at once when there is no listener.
    impl_->listener.reset();
    // The last peer to end and the timer can both get here; whichever is first takes the function
    // out, and the other finds it empty.
    auto once = std::make_shared<std::function<void()>>(std::move(done));
    const auto finishOnce = [once] {
        if (auto call = std::exchange(*once, nullptr))
            call();
    };
    // An idle peer ends inside the loop, so without this extra one the count could reach 0 too
    // early. With two idle peers it goes 1, 2, 1, 2, 1, and the call after the loop makes it 0.
    auto open = std::make_shared<std::size_t>(1);  // one for the loop below
    const auto ended = [open, finishOnce] {
        if (--*open == 0)
            finishOnce();
    };
    for (const auto& weak : impl_->peers) {
        if (auto peer = weak.lock()) {
            ++*open;
            peer->finish(ended);
        }
    }
    impl_->timer.expires_after(std::chrono::seconds(1));
    // A peer that does not read cannot hold done back longer than this. If all end sooner, the
    // timer still expires but finds nothing left to call.
    impl_->timer.async_wait([finishOnce](boost::system::error_code ec) {
        if (!ec)
            finishOnce();
    });
    ended();
}

void ServiceChannel::on(std::string name, RequestHandler handler) {
    // A second handler for the same name replaces the first.
    handlers_.insert_or_assign(std::move(name), std::move(handler));
}

void ServiceChannel::invoke(std::string_view name, json::object arguments) {
    // Serialized once and shared by all queues. JSON escapes newlines within strings, so the one
    // added below is the only one in the line.
    auto line = std::make_shared<std::string>(
        json::serialize(json::object{{"name", name}, {"arguments", std::move(arguments)}}));
    line->push_back('\n');
    for (const auto& weak : impl_->peers)
        if (auto peer = weak.lock())
            peer->write(line);
}

void ServiceChannel::deliver(std::string_view line) {
    boost::system::error_code ec;
    const json::value request = json::parse(line, ec);
    const json::object* object = ec ? nullptr : request.if_object();
    const json::value* name = object ? object->if_contains("name") : nullptr;
    if (name == nullptr || !name->is_string()) {
        vesk::devLog("service channel: skipped a line that is not a request");
        return;
    }
    // A well-formed request that nobody handles is dropped without a log line.
    const auto handler = handlers_.find(std::string_view(name->get_string()));
    if (handler == handlers_.end())
        return;
    // Stays empty when arguments are missing or not an object; the handler is called all the same.
    std::optional<json::object> arguments;
    if (const json::value* given = object->if_contains("arguments"); given && given->is_object())
        arguments = given->get_object();
    const auto call = handler->second;  // a handler may subscribe again while it runs
    call(arguments);
}

}  // namespace marlinth
