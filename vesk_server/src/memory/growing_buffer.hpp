#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::detail {

// Bytes that grow at their end, as a std::string does, for messages that may
// reach many megabytes: nothing is zeroed, and a large buffer grows without
// a copy. On Linux a buffer of largePagesBytes or more (or one told that it
// will be) has pages of its own, which grow in place (mremap) and go back to
// the system the moment it is freed. Smaller ones, and all elsewhere, are the
// allocator's, grown with realloc: the hosts have the allocator keep blocks
// of up to largePagesBytes for reuse, whose pages are already in memory.
class GrowingBuffer {
public:
    static constexpr std::size_t largePagesBytes = std::size_t(32) << 20;

    GrowingBuffer() noexcept = default;
    GrowingBuffer(GrowingBuffer&& other) noexcept;
    GrowingBuffer& operator=(GrowingBuffer&& other) noexcept;
    ~GrowingBuffer();

    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {data_, size_}; }

    // It will hold finalSize bytes: if that is large, it has pages of its
    // own from its first byte, so that it never has to move into them.
    void expect(std::size_t finalSize) noexcept {
        if (finalSize >= largePagesBytes)
            wantOwnPages();
    }
    // It has pages of its own from its first byte, whatever its size.
    void wantOwnPages() noexcept {
        if (data_ == nullptr)
            pagesWanted_ = true;
    }
    // Throws std::bad_alloc when the system has no more.
    void reserve(std::size_t capacity);
    // Grows or shrinks to size; new bytes are left as they are.
    void resize(std::size_t size);
    void append(const char* bytes, std::size_t count);
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
    void clear() noexcept { size_ = 0; }

private:
    void release() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // as asked for
    std::size_t mapped_ = 0;    // when the pages are its own: their length
    bool pagesWanted_ = false;
};

}  // namespace vesk::detail
