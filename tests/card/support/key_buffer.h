// A key output as the card library hands it back: 8 bytes and a 0x00. Tests
// start it filled with a sentinel, so that what a failing call left untouched
// shows.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace card_test {

using Buffer9 = std::array<unsigned char, 9>;
inline constexpr unsigned char kSentinel = 0xEE;

inline Buffer9 sentinel_buffer() {
    Buffer9 b;
    b.fill(kSentinel);
    return b;
}

// bytes followed by the 0x00 the library writes after a key.
inline Buffer9 terminated(const std::array<std::uint8_t, 8>& bytes) {
    Buffer9 b{};
    std::ranges::copy(bytes, b.begin());
    return b;
}

}  // namespace card_test
