// How many bytes each block of card information holds: the Le that
// OrvelGetInfo asks for by P2, and what the tool and the Python package
// read back. Any other P2 asks for 0 bytes.
#pragma once

#include <array>
#include <cstdint>

namespace orvel::common {

// The information read: CLA 0x80, P1 0x02, P2 the block.
inline constexpr std::uint8_t kInfoP1 = 0x02;
inline constexpr std::uint8_t kInfoSerialNumber = 0xA1;

struct InfoLength {
    std::uint8_t p2;
    std::uint8_t length;
};

inline constexpr std::array<InfoLength, 6> kInfoLengths = {{
    {0xA0, 8},               // issuer
    {kInfoSerialNumber, 8},  // serial number
    {0xA2, 8},               // application id
    {0xA3, 4},               // expiry date
    {0xA4, 13},              // holder data
    {0x06, 2},               // card version
}};

constexpr std::uint8_t info_length(std::uint8_t p2) {
    for (const auto& entry : kInfoLengths) {
        if (entry.p2 == p2) return entry.length;
    }
    return 0;
}

}  // namespace orvel::common
