#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace vesk {

// A move-only callable taking one argument, in three words: a small,
// trivially copyable callable (a lambda holding two pointers, say) is kept
// in place, anything else on the heap. Every client holds a handler per
// event name, so this is the size that idle connections multiply.
template <class Argument>
class EventHandler {
public:
    EventHandler() noexcept = default;
    EventHandler(std::nullptr_t) noexcept {}

    template <class F>
    requires(!std::same_as<std::decay_t<F>, EventHandler> &&
             std::invocable<std::decay_t<F>&, const Argument&>) EventHandler(F&& callable) {
        using Callable = std::decay_t<F>;
        if constexpr (fitsInPlace<Callable>) {
            ::new (static_cast<void*>(storage_)) Callable(std::forward<F>(callable));
            ops_ = &inPlaceOps<Callable>;
        } else {
            Callable* boxed = new Callable(std::forward<F>(callable));
            std::memcpy(storage_, &boxed, sizeof boxed);
            ops_ = &boxedOps<Callable>;
        }
    }

    // Both forms move as plain bytes: the callable itself, or its box's address.
    EventHandler(EventHandler&& other) noexcept : ops_(std::exchange(other.ops_, nullptr)) {
        std::memcpy(storage_, other.storage_, sizeof storage_);
    }
    EventHandler& operator=(EventHandler&& other) noexcept {
        if (this != &other) {
            reset();
            ops_ = std::exchange(other.ops_, nullptr);
            std::memcpy(storage_, other.storage_, sizeof storage_);
        }
        return *this;
    }
    ~EventHandler() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    void operator()(const Argument& argument) { ops_->invoke(storage_, argument); }

private:
    struct Ops {
        void (*invoke)(void* storage, const Argument& argument);
        void (*destroy)(void* storage) noexcept;
    };

    static constexpr std::size_t inPlaceBytes = 2 * sizeof(void*);

    template <class Callable>
    static constexpr bool fitsInPlace =
        sizeof(Callable) <= inPlaceBytes &&
        alignof(Callable) <= alignof(void*) && std::is_trivially_copyable_v<Callable>;

    template <class Callable>
    static Callable* boxOf(void* storage) noexcept {
        Callable* boxed;
        std::memcpy(&boxed, storage, sizeof boxed);
        return boxed;
    }

    template <class Callable>
    static constexpr Ops inPlaceOps{
        [](void* storage, const Argument& argument) {
            (*std::launder(static_cast<Callable*>(storage)))(argument);
        },
        [](void*) noexcept {},
    };

    template <class Callable>
    static constexpr Ops boxedOps{
        [](void* storage, const Argument& argument) { (*boxOf<Callable>(storage))(argument); },
        [](void* storage) noexcept { delete boxOf<Callable>(storage); },
    };

    void reset() noexcept {
        if (ops_)
            std::exchange(ops_, nullptr)->destroy(storage_);
    }

    alignas(void*) unsigned char storage_[inPlaceBytes];
    const Ops* ops_ = nullptr;
};

}  // namespace vesk
