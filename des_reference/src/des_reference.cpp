// Single DES through OpenSSL's DES_* functions (EVP's single DES needs the
// legacy provider), triple DES as three of them, and the MAC through
// OpenSSL's own triple-DES CBC.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "des_reference.h"

#include <openssl/des.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

namespace des_reference {
namespace {

// The unchecked setter builds the schedule without testing parity or weak keys, as the header
// promises.
DES_key_schedule schedule_of(BlockView key) {
    DES_cblock key_block;
    std::ranges::copy(key, key_block);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key_block, &schedule);
    return schedule;
}

// direction is DES_ENCRYPT or DES_DECRYPT; the block goes through local copies, so input and
// result never share storage.
Block ecb(BlockView block, const DES_key_schedule& schedule, int direction) {
    DES_cblock in;
    DES_cblock out;
    std::ranges::copy(block, in);
    // OpenSSL takes the schedule by non-const pointer but only reads it.
    DES_ecb_encrypt(&in, &out, const_cast<DES_key_schedule*>(&schedule), direction);
    Block result;
    std::copy(std::begin(out), std::end(out), result.begin());
    return result;
}

// Any character outside 0-9, A-F and a-f throws, spaces and signs included.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("des_reference::mac_of_hex_text: not a hex digit");
}

}  // namespace

Block des_encrypt(BlockView block, BlockView key) { return ecb(block, schedule_of(key), DES_ENCRYPT); }
Block des_decrypt(BlockView block, BlockView key) { return ecb(block, schedule_of(key), DES_DECRYPT); }

// Encrypt-decrypt-encrypt with k1 as the first and third key.
Block tdes_encrypt(BlockView block, BlockView k1, BlockView k2) {
    return des_encrypt(des_decrypt(des_encrypt(block, k1), k2), k1);
}

// The steps of tdes_encrypt inverted and run in reverse order, so tdes_decrypt(tdes_encrypt(x, k1,
// k2), k1, k2) is x.
Block tdes_decrypt(BlockView block, BlockView k1, BlockView k2) {
    return des_decrypt(des_encrypt(des_decrypt(block, k1), k2), k1);
}

Block mac(std::span<const std::uint8_t> message, BlockView k1, BlockView k2) {
    Block chain{};  // the initial value, and the MAC of the empty message
    if (message.empty()) return chain;
    // The length rounds up to a whole block, the zero bytes left past the message forming the
    // padding: 9 bytes become 16, while 8 stay 8.
    std::vector<std::uint8_t> padded((message.size() + 7) / 8 * 8, 0x00);
    std::ranges::copy(message, padded.begin());
    std::vector<std::uint8_t> cipher(padded.size());
    DES_key_schedule s1 = schedule_of(k1);
    DES_key_schedule s2 = schedule_of(k2);
    DES_cblock iv{};
    // Keys s1, s2, s1 make OpenSSL's three-key CBC the same as chaining tdes_encrypt; the last
    // cipher block is the MAC.
    DES_ede3_cbc_encrypt(padded.data(), cipher.data(), static_cast<long>(padded.size()), &s1, &s2, &s1, &iv,
                         DES_ENCRYPT);
    std::copy(cipher.end() - 8, cipher.end(), chain.begin());
    return chain;
}

Block mac_of_hex_text(std::string_view text, BlockView k1, BlockView k2) {
    // An even index fills the high half byte: "ABC" becomes AB C0.
    std::vector<std::uint8_t> bytes((text.size() + 1) / 2, 0x00);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int shift = i % 2 == 0 ? 4 : 0;
        bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] | digit_value(text[i]) << shift);
    }
    return mac(bytes, k1, k2);
}

DesKey::DesKey(BlockView key) {
    // The raw storage must hold the schedule and be at least as aligned, or the placement below
    // would not be sound.
    static_assert(sizeof(DES_key_schedule) <= sizeof(schedule_) && alignof(DES_key_schedule) <= alignof(DesKey));
    // Trivially destructible: nothing to end when the key goes.
    ::new (schedule_.data()) DES_key_schedule(schedule_of(key));
}

Block DesKey::encrypt(BlockView block) const {
    // std::launder yields a usable pointer to the schedule that the constructor placed in the byte
    // array.
    return ecb(block, *std::launder(reinterpret_cast<const DES_key_schedule*>(schedule_.data())), DES_ENCRYPT);
}

Block DesKey::decrypt(BlockView block) const {
    return ecb(block, *std::launder(reinterpret_cast<const DES_key_schedule*>(schedule_.data())), DES_DECRYPT);
}

}  // namespace des_reference
