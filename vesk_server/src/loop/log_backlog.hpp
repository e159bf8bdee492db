#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::detail {

// The developer log's lines as one loop writes them to standard error, in
// order: small ones gathered into one write, a huge one (a large relayed
// value) written from where it lies, a slice at a time, so that writing it
// never holds the loop for long; what follows it waits behind it.
class LogBacklog {
public:
    // owner keeps line's bytes alive until they are written; without one, a
    // huge line is copied.
    void add(std::string_view line, std::shared_ptr<const void> owner);
    // A batch full enough to be written now, with no huge line before it.
    bool due() const noexcept;
    // Writes up to limit bytes; returns whether more waits.
    bool write(std::size_t limit);

private:
    struct Piece {
        std::shared_ptr<const void> owner;
        std::string copy;
        std::string_view text;  // what is still to be written
    };
    std::deque<Piece> pieces_;  // huge lines, and the batch before each
    std::string batch_;         // small lines after the last huge one
};

}  // namespace vesk::detail
