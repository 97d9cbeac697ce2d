// The OpenSSL reference that the simulated card computes with and the other
// tests check the libraries against, checked itself: published DES answers,
// triple-DES and MAC values worked out with `openssl enc`, and the MAC over
// hex text against the MAC over its bytes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "des_reference.h"

namespace {

using des_reference::Block;

// Reads hex digit pairs. A trailing odd character is dropped, so 17 characters give 8 bytes.
// std::stoi throws std::invalid_argument for a pair that does not begin with a hex digit.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Expects at least 16 hex characters, because exactly 8 bytes are copied from the parsed vector.
Block block_of(std::string_view text) {
    Block b{};
    const auto bytes = bytes_of(text);
    std::copy_n(bytes.begin(), b.size(), b.begin());
    return b;
}

// ---- Block ciphers ----------------------------------------------------------

struct CipherCase {
    const char* name;
    const char* key1;
    const char* key2;  // empty: single DES
    const char* input;
    const char* expected;
};

class CipherKnownAnswer : public ::testing::TestWithParam<CipherCase> {};

TEST_P(CipherKnownAnswer, EncryptsToTheAnswerAndDecryptsBack) {
    const auto& c = GetParam();
    const Block k1 = block_of(c.key1);
    const Block input = block_of(c.input);
    const Block expected = block_of(c.expected);
    // An empty key2 selects single DES. The DesKey object is then checked to agree with the free
    // functions in both directions.
    if (std::string_view(c.key2).empty()) {
        EXPECT_EQ(des_reference::des_encrypt(input, k1), expected);
        EXPECT_EQ(des_reference::des_decrypt(expected, k1), input);
        const des_reference::DesKey key(k1);
        EXPECT_EQ(key.encrypt(input), expected);
        EXPECT_EQ(key.decrypt(expected), input);
    } else {
        // Two-key triple DES decryption takes the keys in the same order as encryption, and must
        // return the input.
        const Block k2 = block_of(c.key2);
        EXPECT_EQ(des_reference::tdes_encrypt(input, k1, k2), expected);
        EXPECT_EQ(des_reference::tdes_decrypt(expected, k1, k2), input);
    }
}

// The two triple-DES rows swap the same pair of halves, so an implementation that ignored the
// order could not pass both.
INSTANTIATE_TEST_SUITE_P(Vectors, CipherKnownAnswer,
                         ::testing::Values(CipherCase{"des_published", "133457799BBCDFF1", "", "0123456789ABCDEF",
                                                      "85E813540F0AB405"},
                                           CipherCase{"des_code_of_default_card", "4142434445464748", "",
                                                      "C0DE000102030405", "64710030FF547928"},
                                           // Two different halves, so a swapped key order shows.
                                           CipherCase{"tdes_two_halves", "0102030405060708", "1112131415161718",
                                                      "0123456789ABCDEF", "5B28483C42B60BC8"},
                                           CipherCase{"tdes_swapped_halves_differ", "1112131415161718",
                                                      "0102030405060708", "0011223344556677", "273936769C982F23"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- MAC --------------------------------------------------------------------

struct MacCase {
    const char* name;
    const char* message;  // hex text
    const char* expected;
};

class MacKnownAnswer : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacKnownAnswer, OverBytesAndOverTheirHexText) {
    const auto& c = GetParam();
    // Every MAC row uses this same pair of keys, so the rows differ only in their message.
    const Block ka = block_of("2122232425262728");
    const Block kb = block_of("3132333435363738");
    // The MAC over parsed bytes and the MAC over the hex text must give the same block, which
    // checks the text parsing of mac_of_hex_text.
    EXPECT_EQ(des_reference::mac(bytes_of(c.message), ka, kb), block_of(c.expected));
    EXPECT_EQ(des_reference::mac_of_hex_text(c.message, ka, kb), block_of(c.expected));
}

// A 9-byte message is zero-padded to 16 bytes. A 16-byte message gets no added padding block. An
// empty message gives the zero initial value.
INSTANTIATE_TEST_SUITE_P(
    Vectors, MacKnownAnswer,
    ::testing::Values(MacCase{"short_last_block_zero_padded", "04D6000007DEADBEEF", "43E9130D1C2CAB8C"},
                      MacCase{"whole_blocks_no_padding_block", "00112233445566778899AABBCCDDEEFF", "29ADDEB9097C03C3"},
                      MacCase{"empty_gives_the_initial_value", "", "0000000000000000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MacOfHexText, AnOddTextEndsInAZeroHalfByte) {
    const Block ka = block_of("0123456789ABCDEF");
    const Block kb = block_of("FEDCBA9876543210");
    // A 17-character text must MAC like the same text with a '0' appended. Lowercase digits must
    // MAC like uppercase ones.
    EXPECT_EQ(des_reference::mac_of_hex_text("04D6000007DEADBEE", ka, kb),
              des_reference::mac(bytes_of("04D6000007DEADBEE0"), ka, kb));
    EXPECT_EQ(des_reference::mac_of_hex_text("04d6000007deadbeef", ka, kb),
              des_reference::mac_of_hex_text("04D6000007DEADBEEF", ka, kb));
}

// 'G' is no hex digit, so the text must be refused with std::invalid_argument before any MAC is
// computed.
TEST(MacOfHexText, RefusesWhatIsNoHexDigit) {
    const Block k{};
    EXPECT_THROW(des_reference::mac_of_hex_text("04D6G0", k, k), std::invalid_argument);
}

}  // namespace
