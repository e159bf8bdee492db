/*
 * Keeps the running total of held bytes; a hold that leaves it over budget wakes the flush.
 */
#include "limits/send_budget.hpp"

#include <algorithm>

#include "memory/memory_give_back.hpp"

namespace vesk::detail {

void SendBudget::hold(std::size_t bytes) noexcept {
    held_ += bytes;
    if (isOver())
        wakeWhenOver_();
}

void SendBudget::release(std::size_t bytes) noexcept {
    // Clamped, so that held_ stops at zero instead of wrapping.
    held_ -= std::min(bytes, held_);
    giveBack_.released(bytes);
}

}  // namespace vesk::detail
