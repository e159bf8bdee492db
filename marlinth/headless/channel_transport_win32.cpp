// The channel on Windows: a named pipe with one instance always waiting for
// the next user interface, each connected through the loop's completion port,
// open to the local group Marlinth (see pipe_security.hpp).
#include <optional>
#include <stdexcept>
#include <system_error>

#include <boost/asio/windows/overlapped_ptr.hpp>
#include <windows.h>

#include "headless/channel_transport.hpp"
#include "headless/pipe_security.hpp"
#include "vesk/dev_log.hpp"

namespace marlinth {
namespace asio = boost::asio;

namespace {

constexpr DWORD pipeBufferBytes = 64u << 10;

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());  // pipe names are ASCII here
}

boost::system::error_code lastError() {
    return {static_cast<int>(GetLastError()), boost::system::system_category()};
}

}  // namespace

std::string defaultChannelPath() {
    return R"(\\.\pipe\marlinth-service)";
}

ChannelStream connectToChannel(const asio::any_io_executor& executor, const std::string& path) {
    const HANDLE pipe = CreateFileW(wide(path).c_str(), win32::clientPipeAccess, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        throw std::system_error(lastError(), "connect " + path);
    return ChannelStream(executor, pipe);
}

struct ChannelListener::State {
    asio::any_io_executor executor;
    std::string path;
    std::optional<win32::SecurityDescriptor> security;
    std::optional<ChannelStream> waiting;  // the instance the next user interface gets
    bool closed = false;

    // Opens the next instance; the first one claims the name for this process
    // and sets who may open it.
    boost::system::error_code openInstance(bool first) {
        SECURITY_ATTRIBUTES attributes = security->attributes();
        const HANDLE pipe = CreateNamedPipeW(
            wide(path).c_str(),
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES, pipeBufferBytes, pipeBufferBytes, 0, &attributes);
        if (pipe == INVALID_HANDLE_VALUE)
            return lastError();
        waiting.emplace(executor, pipe);
        return {};
    }
};

ChannelListener::ChannelListener(const asio::any_io_executor& executor, std::string path)
    : state_(std::make_shared<State>()) {
    state_->executor = executor;
    state_->path = std::move(path);
    try {
        state_->security.emplace(win32::SecurityDescriptor::forChannel());
    } catch (const std::system_error& e) {
        throw std::runtime_error("service channel " + state_->path + ": " + e.what());
    }
    if (const auto ec = state_->openInstance(true)) {
        if (ec.value() == ERROR_ACCESS_DENIED)
            throw std::runtime_error("another service is already listening on " + state_->path);
        throw std::runtime_error("service channel " + state_->path + ": " + ec.message());
    }
}

ChannelListener::~ChannelListener() {
    state_->closed = true;
    if (state_->waiting) {
        boost::system::error_code ignored;
        state_->waiting->close(ignored);  // a pending connect completes, aborted
    }
}

void ChannelListener::asyncAccept(AcceptHandler handler) {
    const auto state = state_;
    if (!state->waiting && !state->closed) {
        if (const auto ec = state->openInstance(false)) {
            // Out of resources: the channel stops accepting, connected user
            // interfaces keep their pipes.
            vesk::devLog("service channel: no further pipe instance: " + ec.message());
            state->closed = true;
        }
    }
    if (state->closed) {
        asio::post(state->executor, [state, handler = std::move(handler)]() mutable {
            handler(asio::error::operation_aborted, ChannelStream(state->executor));
        });
        return;
    }
    asio::windows::overlapped_ptr connected(
        state->executor,
        [state, handler = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
            ChannelStream stream = std::move(*state->waiting);
            state->waiting.reset();
            if (state->closed)
                ec = asio::error::operation_aborted;
            else
                state->openInstance(false);  // at once: a user interface may be on its way
            handler(ec, std::move(stream));
        });
    const HANDLE pipe = state->waiting->native_handle();
    if (ConnectNamedPipe(pipe, connected.get())) {
        connected.complete({}, 0);
        return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        connected.release();
        return;
    }
    // The user interface connected between the instance's creation and this call.
    connected.complete(
        error == ERROR_PIPE_CONNECTED
            ? boost::system::error_code{}
            : boost::system::error_code(static_cast<int>(error), boost::system::system_category()),
        0);
}

}  // namespace marlinth
