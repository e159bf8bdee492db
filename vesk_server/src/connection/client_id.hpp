#pragma once

#include <array>
#include <string_view>

namespace vesk::detail {

// A client's identifier: a random version-4 UUID in its 36-character
// lower-case text form, held in place (as a std::string it would take a heap
// block of its own per connection). The generator is seeded once per
// process; it is not a cryptographic one.
class ClientId {
public:
    static ClientId draw();
    std::string_view text() const noexcept { return {digits_.data(), digits_.size()}; }

private:
    ClientId() = default;
    std::array<char, 36> digits_;
};

}  // namespace vesk::detail
