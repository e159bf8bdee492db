#pragma once

#include <array>
#include <memory>
#include <span>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vesk::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Sockets tied to the loop's own executor type: smaller than with the
// polymorphic default, and so is every wait queued on them.
using LoopExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, LoopExecutor>;

// The loop behind executor; the relay always runs on an io_context.
inline LoopExecutor loopExecutor(const asio::any_io_executor& executor) {
    if (const auto* loop = executor.target<LoopExecutor>())
        return *loop;
    throw std::logic_error("the relay runs on an io_context's own executor");
}

// Allocates an operation exactly, rather than from the blocks the loop
// recycles: a connection's long wait would otherwise keep a block sized for
// the largest operation that the loop ran before.
template <class T>
struct ExactAllocator {
    using value_type = T;
    ExactAllocator() = default;
    template <class U>
    ExactAllocator(const ExactAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* memory, std::size_t count) { std::allocator<T>().deallocate(memory, count); }
    friend bool operator==(const ExactAllocator&, const ExactAllocator&) = default;
};

// handler, for a wait that may last as long as the connection.
template <class Handler>
auto forLongWait(Handler handler) {
    return asio::bind_allocator(ExactAllocator<void>(), std::move(handler));
}

// The upgrade request as read from the wire; no request we accept has a body.
using UpgradeRequest = http::request<http::empty_body>;

}  // namespace vesk::detail
