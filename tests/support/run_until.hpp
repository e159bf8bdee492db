#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace marlinth::test {

// Runs a test peer's own loop until done() holds or the deadline passes;
// false when it passed.
template <class Done>
bool runUntil(boost::asio::io_context& context, Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= decltype(left)::zero())
            return false;
        context.restart();
        context.run_one_for(left);
    }
    return true;
}

}  // namespace marlinth::test
