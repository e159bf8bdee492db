#include "loop/message_worker.hpp"

#include <boost/asio/post.hpp>

namespace vesk::detail {

void MessageWorker::submit(std::function<void()> work, std::function<void()> done) {
    if (stopped_)
        return;
    waiting_.emplace_back(std::move(work), std::move(done));
    if (!busy_)
        startNext();
}

void MessageWorker::startNext() {
    if (waiting_.empty() || stopped_)
        return;
    if (!thread_)
        thread_ = std::make_unique<asio::thread_pool>(1);
    auto [work, done] = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = true;
    asio::post(*thread_, [this, work = std::move(work), done = std::move(done)]() mutable {
        work();
        // The job goes back to the loop with its owner's call, so that what
        // it holds (a message, and its hold on the budget) is dropped there.
        asio::post(loop_, [this, work = std::move(work), done = std::move(done)] {
            busy_ = false;
            done();
            startNext();
        });
    });
}

void MessageWorker::shutdown() noexcept {
    stopped_ = true;
    waiting_.clear();
    if (thread_) {
        thread_->join();
        thread_.reset();
    }
}

}  // namespace vesk::detail
