#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio.hpp>

namespace marlinth::test {

// The relay's loop on a thread of its own, as in production: one io_context,
// one thread. The test thread reaches relay state only through onRelay().
class RelayLoop {
public:
    RelayLoop();
    ~RelayLoop();  // stops the loop and joins its thread

    boost::asio::io_context& context() noexcept { return context_; }

    // Runs fn on the loop and returns its result; throws if it takes over 10 s.
    template <class F>
    auto onRelay(F fn) -> std::invoke_result_t<F> {
        using Result = std::invoke_result_t<F>;
        auto done = std::make_shared<std::promise<Result>>();
        auto future = done->get_future();
        boost::asio::post(context_, [done, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    fn();
                    done->set_value();
                } else {
                    done->set_value(fn());
                }
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
        return wait(std::move(future));
    }

    // Runs a coroutine on the loop to its end and returns its result.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
        return wait(std::move(future));
    }

private:
    template <class T>
    static T wait(std::future<T> future) {
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            throw std::runtime_error("the relay loop did not answer within 10 s");
        return future.get();
    }

    boost::asio::io_context context_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace marlinth::test
