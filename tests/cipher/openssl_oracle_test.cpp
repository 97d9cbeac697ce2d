// OpenSSL's libcrypto as an independent oracle, through the tree's DES
// reference: single DES, two-key triple DES and the CBC-MAC on random keys,
// blocks and texts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "ciphon.h"
#include "des_reference.h"
#include "orvel.h"

namespace {

using des_reference::Block;

// Cross-checks the tree's DES reference against the library's single-DES service, two-key triple
// DES and MakeMac on pseudo-random keys, blocks and texts. hex spells bytes as uppercase digit
// pairs, the form in which the library takes and returns keys and blocks. random_block draws eight
// bytes from one generator step, and service drives a text-in, text-out single-DES entry point.
// Each test has a fixed seed, so every run draws the same values and any key and block an
// assertion prints can be replayed.
std::string hex(const Block& bytes) {
    std::string text;
    char pair[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text;
}

// Byte i takes bits 8i to 8i+7 of one 64-bit draw, low byte first: a draw of 0x0102030405060708
// gives 08 07 06 05 04 03 02 01.
Block random_block(std::mt19937_64& rng) {
    Block b;
    auto v = rng();
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
}

// The output has room for 16 digits and one more byte, but only the first 16 are compared, so the
// result does not depend on whether fn writes a terminator.
std::string service(int (*fn)(const char*, char*, const char*), const Block& in, const Block& key) {
    char out[17];
    fn(hex(in).c_str(), out, hex(key).c_str());
    return std::string(out, 16);
}

TEST(OpenSslOracle, SingleDesAgreesOnRandomBlocksAndKeys) {
    std::mt19937_64 rng(0x5EED0001);
    for (int i = 0; i < 4000; ++i) {
        const auto key = random_block(rng);
        const auto block = random_block(rng);
        ASSERT_EQ(service(&DESencrypt, block, key), hex(des_reference::des_encrypt(block, key)))
            << "key " << hex(key) << " block " << hex(block);
        ASSERT_EQ(service(&DESdecrypt, block, key), hex(des_reference::des_decrypt(block, key)))
            << "key " << hex(key) << " block " << hex(block);
    }
}

TEST(OpenSslOracle, TwoKeyTripleDesAgreesOnRandomBlocksAndKeys) {
    std::mt19937_64 rng(0x5EED0002);
    for (int i = 0; i < 1000; ++i) {
        const auto key1 = random_block(rng);
        const auto key2 = random_block(rng);
        const auto block = random_block(rng);
        const Block expected = des_reference::tdes_encrypt(block, key1, key2);

        char out[17];
        Triple_DES_Encryption(hex(block).c_str(), out, hex(key1).c_str(), hex(key2).c_str());
        ASSERT_EQ(std::string(out, 16), hex(expected)) << "block " << hex(block);
        // The inverse takes the keys in exchanged order.
        char back[17];
        Triple_DES_Decryption(out, back, hex(key2).c_str(), hex(key1).c_str());
        ASSERT_EQ(std::string(back, 16), hex(block));
        // And it is the reference's decryption with the keys so exchanged.
        ASSERT_EQ(std::string(back, 16), hex(des_reference::tdes_decrypt(expected, key1, key2)));
    }
}

TEST(OpenSslOracle, MacAgreesOnRandomTextsOfAnyLength) {
    std::mt19937_64 rng(0x5EED0003);
    static constexpr char digits[] = "0123456789ABCDEF";
    // Lengths step by 1 to 13 digits from the empty text, so odd lengths and lengths that are not
    // whole blocks are covered.
    for (std::size_t length = 0; length <= 600; length += 1 + rng() % 13) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += digits[rng() % 16];
        const auto key1 = random_block(rng);
        const auto key2 = random_block(rng);

        char mac[16];
        // Unlike the DES service, MakeMac takes both keys as raw 8-byte arrays, not hex text, and
        // its 16 characters are compared without a terminator.
        MakeMac(text.c_str(), mac, key1.data(), key2.data());
        ASSERT_EQ(std::string(mac, 16), hex(des_reference::mac_of_hex_text(text, key1, key2))) << "length " << length;
    }
}

}  // namespace
