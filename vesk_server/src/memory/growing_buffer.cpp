/*
 * Keeps the bytes in one of two kinds of storage: a block from the allocator or, on Linux, an
 * anonymous mapping. A nonzero mapped_ marks the mapping, and so decides between munmap and free.
 * Both append and resize get their room through reserve, which may move the bytes, so pointers
 * taken earlier can go stale.
 */
#include "memory/growing_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vesk::detail {
namespace {

#if defined(__linux__)
std::size_t pageRounded(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with pages of 4096 bytes, 5000 becomes 8192.
    return (bytes + page - 1) / page * page;
}
#endif

}  // namespace

GrowingBuffer::GrowingBuffer(GrowingBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      pagesWanted_(std::exchange(other.pagesWanted_, false)) {}

GrowingBuffer& GrowingBuffer::operator=(GrowingBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        pagesWanted_ = std::exchange(other.pagesWanted_, false);
    }
    return *this;
}

GrowingBuffer::~GrowingBuffer() {
    release();
}

void GrowingBuffer::release() noexcept {
#if defined(__linux__)
    if (mapped_ != 0) {
        munmap(data_, mapped_);
        mapped_ = 0;
        // Nulled so that the free below does nothing: mapped pages must never reach it.
        data_ = nullptr;
    }
#endif
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void GrowingBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_)
        return;
#if defined(__linux__)
    // A mapped buffer that grows comes back here, since pagesWanted_ is still set or its capacity
    // is already large; realloc never sees mapped pages.
    if (capacity >= largePagesBytes || pagesWanted_) {
        const std::size_t length = pageRounded(capacity);
        void* pages;
        if (mapped_ != 0) {
            pages = mremap(data_, mapped_, length, MREMAP_MAYMOVE);
        } else {
            pages =
                mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (pages != MAP_FAILED && size_ != 0)
                std::memcpy(pages, data_, size_);
        }
        // Thrown before any member changes, so the old bytes stay owned and intact.
        if (pages == MAP_FAILED)
            throw std::bad_alloc();
        if (mapped_ == 0)
            std::free(data_);
        data_ = static_cast<char*>(pages);
        mapped_ = length;
        capacity_ = capacity;
        return;
    }
#endif
    void* grown = std::realloc(data_, capacity);
    if (!grown)
        throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
}

void GrowingBuffer::resize(std::size_t size) {
    reserve(size);
    size_ = size;
}

void GrowingBuffer::append(const char* bytes, std::size_t count) {
    if (count == 0)
        return;
    // Doubling keeps many small appends cheap: with 90 of 100 bytes used, adding 20 reserves 200,
    // not 110.
    if (size_ + count > capacity_)
        reserve(std::max(size_ + count, 2 * capacity_));
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
}

}  // namespace vesk::detail
