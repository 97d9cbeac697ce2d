// DES, two-key triple DES and the card MAC on OpenSSL's libcrypto. Nothing
// here shares code with Ciphon or the card library, so a fault in theirs
// cannot hide behind the same fault here.
//
// Any 8 bytes are a key: parity bits are ignored and weak keys taken as they
// come, since the card derives keys it never adjusts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace des_reference {

using Block = std::array<std::uint8_t, 8>;
using BlockView = std::span<const std::uint8_t, 8>;

Block des_encrypt(BlockView block, BlockView key);
Block des_decrypt(BlockView block, BlockView key);

// E(k1, D(k2, E(k1, x))).
Block tdes_encrypt(BlockView block, BlockView k1, BlockView k2);
// D(k1, E(k2, D(k1, x))): undoes tdes_encrypt under the same k1, k2. The
// card library's Triple_DES_Decryption is this with the keys exchanged.
Block tdes_decrypt(BlockView block, BlockView k1, BlockView k2);

// The MAC the card library computes (MakeMac) and the card checks: a CBC
// chain with tdes_encrypt(k1, k2) as the block cipher and a zero initial
// value over the message, the last block padded with zero bytes (no padding
// block when the length is a multiple of 8). The whole final block is
// returned; the empty message gives the initial value.
Block mac(std::span<const std::uint8_t> message, BlockView k1, BlockView k2);

// The same MAC over hex text as MakeMac takes it: a short last block is
// padded with '0' digits, so an odd-length text ends in a zero half byte.
// Upper- and lowercase digits; any other character throws
// std::invalid_argument.
Block mac_of_hex_text(std::string_view text, BlockView k1, BlockView k2);

// A DES key expanded once, for callers that put many blocks through one key.
class DesKey {
public:
    explicit DesKey(BlockView key);
    Block encrypt(BlockView block) const;
    Block decrypt(BlockView block) const;

private:
    // OpenSSL's DES_key_schedule, kept opaque so that its header stays out
    // of every user's build.
    alignas(8) std::array<std::byte, 128> schedule_;
};

}  // namespace des_reference
