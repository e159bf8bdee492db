#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/windows/stream_handle.hpp>

namespace marlinth {

// The byte stream between the headless host and one user-interface process:
// a Unix-domain socket, or on Windows a named pipe (Wine has no AF_UNIX).
#ifdef _WIN32
using ChannelStream = boost::asio::windows::stream_handle;
#else
using ChannelStream = boost::asio::local::stream_protocol::socket;
#endif

// Where the channel listens unless told otherwise: $XDG_RUNTIME_DIR (else /tmp)
// /marlinth-service.sock, or the pipe \\.\pipe\marlinth-service on Windows.
std::string defaultChannelPath();

// Connects a user interface to the channel at path; throws std::system_error.
ChannelStream connectToChannel(const boost::asio::any_io_executor& executor,
                               const std::string& path);

// The listening end of the channel at path.
class ChannelListener {
public:
    using AcceptHandler = std::function<void(boost::system::error_code, ChannelStream)>;

    // Listens at once. A socket file left by an earlier run is replaced; throws
    // std::runtime_error if another process listens at path or listening fails.
    ChannelListener(const boost::asio::any_io_executor& executor, std::string path);
    // Stops listening (a pending accept completes with operation_aborted) and
    // removes the socket file.
    ~ChannelListener();
    ChannelListener(const ChannelListener&) = delete;
    ChannelListener& operator=(const ChannelListener&) = delete;

    // Calls handler once with the next user interface that connects.
    void asyncAccept(AcceptHandler handler);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace marlinth
