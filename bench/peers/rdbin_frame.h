// The READ BINARY frame OrvelRdBin sends for 8 bytes at offset 0 of the
// selected file (60 06 DB 00 B0 00 00 08, its check character, as hex
// text, then the terminator 0x03), for the peers that write it by hand.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

inline constexpr std::uint8_t kReadLength = 0x08;
inline constexpr std::uint8_t kTerminator = 0x03;

inline std::string rdbin_frame() {
    const std::array<std::uint8_t, 8> block{0x60, 0x06, 0xDB, 0x00, 0xB0, 0x00, 0x00, kReadLength};
    std::uint8_t check = 0;
    for (auto b : block) check ^= b;
    std::string text;
    std::array<char, 3> pair{};
    for (auto b : block) {
        std::snprintf(pair.data(), pair.size(), "%02X", b);
        text += pair.data();
    }
    std::snprintf(pair.data(), pair.size(), "%02X", check);
    text += pair.data();
    text += static_cast<char>(kTerminator);
    return text;
}

}  // namespace bench
