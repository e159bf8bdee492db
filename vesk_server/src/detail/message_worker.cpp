#include "detail/message_worker.hpp"

#include <boost/asio/post.hpp>

#include "detail/large_message.hpp"

namespace vesk::detail {

void MessageWorker::submit(std::shared_ptr<LargeMessage> message, std::function<void()> done) {
    if (stopped_)
        return;
    waiting_.emplace_back(std::move(message), std::move(done));
    if (!busy_)
        startNext();
}

void MessageWorker::startNext() {
    if (waiting_.empty() || stopped_)
        return;
    if (!thread_)
        thread_ = std::make_unique<asio::thread_pool>(1);
    auto [message, done] = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = true;
    asio::post(*thread_, [this, message = std::move(message), done = std::move(done)]() mutable {
        message->prepare();
        // The message goes back to the loop with its owner's call, so that it
        // is dropped there, where its hold on the budget is kept.
        asio::post(loop_, [this, message = std::move(message), done = std::move(done)] {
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
