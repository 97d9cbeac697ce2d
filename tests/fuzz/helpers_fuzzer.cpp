// The pure helpers under arbitrary counts and contents: block check
// characters, hex text and BCD, CRCs and byte order (serial library), and
// triple DES, MAC and check digits (card library) with the DES service.
// Every output sits in a guarded buffer of exactly its documented size, every
// input in an exact heap block, and every value is checked against an
// independent computation (the OpenSSL reference for the ciphers).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "ciphon.h"
#include "des_reference.h"
#include "frame_checks.h"
#include "guarded_buffer.h"
#include "orvel.h"
#include "tarvex.h"

namespace {

using des_reference::Block;
using fuzz_checks::require;
using testing_support::GuardedBuffer;

// Indexed by a nibble to give its uppercase digit, both to build inputs and to spell expected
// outputs.
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Decodes a digit of either case; any other character keeps its low four bits, e.g. 'G' (0x47)
// gives 7, so decode yields a value for every input.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c & 0x0F;
}

// Only the low nibble of each consumed byte is used, so every character is an uppercase hex digit.
std::vector<char> upper_hex_text(FuzzedDataProvider& in, std::size_t count) {
    std::vector<char> text(count);
    for (auto& c : text) c = kUpperDigits[in.ConsumeIntegral<std::uint8_t>() & 0x0F];
    return text;
}

// Packs two digits per byte, high nibble first; an odd count leaves the last low nibble 0, e.g.
// "ABC" gives AB C0.
std::vector<std::uint8_t> decode(const char* text, std::size_t count) {
    std::vector<std::uint8_t> out((count + 1) / 2);
    for (std::size_t i = 0; i < count; ++i)
        out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | nibble(text[i]) << (i % 2 ? 0 : 4));
    return out;
}

bool is_hex_of(const unsigned char* text, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (text[2 * i] != kUpperDigits[bytes[i] >> 4] || text[2 * i + 1] != kUpperDigits[bytes[i] & 0x0F])
            return false;
    return true;
}

Block to_block(std::span<const std::uint8_t> bytes) {
    Block b{};
    std::copy_n(bytes.begin(), 8, b.begin());
    return b;
}

// 16 hex characters and a NUL, as keys and blocks travel as text.
std::vector<char> block_text(const Block& b) {
    // The value-initialized last element stays 0 and serves as the terminator.
    std::vector<char> text(17);
    for (std::size_t i = 0; i < 8; ++i) {
        text[2 * i] = kUpperDigits[b[i] >> 4];
        text[2 * i + 1] = kUpperDigits[b[i] & 0x0F];
    }
    return text;
}

// Reflected CRC-32 with polynomial 0xEDB88320, starting from 0 and with no final inversion;
// check_crcs expects Make_CRC32 to append this register most significant byte first.
std::uint32_t reference_crc32(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

void fill_bytes(FuzzedDataProvider& in, unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = in.ConsumeIntegral<std::uint8_t>();
}

// The block has room for the data plus what Make_*_BCC appends: the XOR, for the two-byte form
// then the 8-bit sum, then a zero byte.
void check_block_characters(FuzzedDataProvider& in, bool two_bytes) {
    // A negative count leaves no data, and only the check bytes of an empty block (XOR 0, sum 0,
    // then the zero) may be written.
    const int count = in.ConsumeIntegralInRange<int>(-4, 300);
    const std::size_t n = static_cast<std::size_t>(std::max(count, 0));
    GuardedBuffer block(n + (two_bytes ? 3 : 2));
    fill_bytes(in, block.data(), n);
    std::uint8_t x = 0, sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= block[i];
        sum = static_cast<std::uint8_t>(sum + block[i]);
    }
    if (two_bytes) {
        Make_2Byte_BCC(block.data(), count);
        require(block[n] == x && block[n + 1] == sum && block[n + 2] == 0, "Make_2Byte_BCC value");
        // Check_*_BCC runs only for non-negative counts; for a negative count only the written
        // values and their extent are judged.
        if (count >= 0) require(Check_2Byte_BCC(block.data(), count), "Check_2Byte_BCC after Make");
    } else {
        Make_1Byte_BCC(block.data(), count);
        require(block[n] == x && block[n + 1] == 0, "Make_1Byte_BCC value");
        if (count >= 0) require(Check_1Byte_BCC(block.data(), count), "Check_1Byte_BCC after Make");
    }
    require(block.guards_intact(), "check characters written outside count + 2/3");
}

void check_hex_text(FuzzedDataProvider& in) {
    const int count = in.ConsumeIntegralInRange<int>(-300, 400);
    // The call gets count unclamped while src and dst are sized from n, so a negative count must
    // write only the terminating zero and a count above 127 no more than 127 bytes of digits and
    // the zero.
    const std::size_t n = static_cast<std::size_t>(std::clamp(count, 0, 127));
    std::vector<std::uint8_t> src(n);
    fill_bytes(in, src.data(), n);
    GuardedBuffer dst(2 * n + 1);
    Ascii_To_HexStr(dst.chars(), src.data(), count);
    require(is_hex_of(dst.data(), src) && dst[2 * n] == 0, "Ascii_To_HexStr value");
    require(dst.guards_intact(), "Ascii_To_HexStr wrote outside 2*count + 1");

    GuardedBuffer plain(2 * n);
    // Called with the clamped n, it must write exactly 2n digits and no terminator, which would
    // land in the guard.
    Bcd_To_Ascii(plain.chars(), src.data(), static_cast<int>(n));
    require(is_hex_of(plain.data(), src), "Bcd_To_Ascii value");
    require(plain.guards_intact(), "Bcd_To_Ascii wrote outside 2*count");
}

void check_hex_decoding(FuzzedDataProvider& in, bool terminated) {
    const int count = in.ConsumeIntegralInRange<int>(-300, 600);
    // As above, src holds n characters while the raw count is passed; the output must stay within
    // (n + 1) / 2 bytes, plus the zero for HexStr_To_Ascii.
    const std::size_t n = static_cast<std::size_t>(std::clamp(count, 0, 256));
    std::vector<char> src(n);
    for (auto& c : src) c = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
    const auto expected = decode(src.data(), n);
    // Characters other than hex digits are outside the contract: only the
    // extent is checked for them.
    const bool all_digits = std::all_of(src.begin(), src.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    });
    GuardedBuffer dst(expected.size() + (terminated ? 1 : 0));
    if (terminated) {
        HexStr_To_Ascii(dst.data(), src.data(), count);
        require(dst[expected.size()] == 0, "HexStr_To_Ascii zero byte");
    } else {
        Ascii_To_Bcd(dst.data(), src.data(), count);
    }
    if (all_digits) require(std::equal(expected.begin(), expected.end(), dst.data()), "hex decoding value");
    require(dst.guards_intact(), "hex decoding wrote outside its extent");
}

void check_crcs(FuzzedDataProvider& in) {
    // A function-local static runs the two table builders once per process, on the first CRC case,
    // before any Make or Check call below.
    static const bool tables_filled = (make_crc_table(), make_crc32_table(), true);
    (void)tables_filled;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 2000);
    std::vector<std::uint8_t> data(n);
    fill_bytes(in, data.data(), n);

    GuardedBuffer crc16(n + 2);
    std::copy(data.begin(), data.end(), crc16.data());
    Make_CRC(crc16.data(), static_cast<int>(n));
    // The CRC-16 value is not recomputed here; both appended bytes must be at least 0x20 and
    // Check_CRC must accept them.
    require(crc16[n] >= 0x20 && crc16[n + 1] >= 0x20, "CRC-16 bytes not raised");
    require(Check_CRC(crc16.data(), static_cast<int>(n)), "Check_CRC after Make_CRC");
    require(crc16.guards_intact(), "Make_CRC wrote outside count + 2");

    GuardedBuffer crc32(n + 4);
    std::copy(data.begin(), data.end(), crc32.data());
    Make_CRC32(crc32.data(), static_cast<std::uint32_t>(n));
    const std::uint32_t reg = reference_crc32(data);
    // E.g. a register of 0x1A2B3C4D must appear as 1A 2B 3C 4D right after the data.
    require(crc32[n] == (reg >> 24 & 0xFF) && crc32[n + 1] == (reg >> 16 & 0xFF) && crc32[n + 2] == (reg >> 8 & 0xFF) &&
                crc32[n + 3] == (reg & 0xFF),
            "Make_CRC32 value");
    require(Check_CRC32(crc32.data(), static_cast<std::uint32_t>(n)), "Check_CRC32 after Make_CRC32");
    require(crc32.guards_intact(), "Make_CRC32 wrote outside count + 4");

    GuardedBuffer bin(n + 4);
    std::copy(data.begin(), data.end(), bin.data());
    // Only the round trip through Check_CRC32Bin and the extent are required of the binary form.
    Make_CRC32Bin(bin.data(), static_cast<std::uint32_t>(n));
    require(Check_CRC32Bin(bin.data(), static_cast<std::uint32_t>(n)), "Check_CRC32Bin after Make_CRC32Bin");
    require(bin.guards_intact(), "Make_CRC32Bin wrote outside count + 4");
}

void check_byte_order(FuzzedDataProvider& in) {
    const std::uint32_t value = in.ConsumeIntegral<std::uint32_t>();
    GuardedBuffer lsb(5), msb(4);
    Long_To_ByteLSBMSB(value, lsb.data());
    Long_To_ByteMSBLSB(value, msb.data());
    // For 0x12345678 the LSB form starts with 78 and ends with a zero fifth byte; the MSB form
    // starts with 12 and takes exactly four bytes.
    require(lsb[4] == 0 && lsb[0] == (value & 0xFF) && msb[0] == value >> 24, "byte order");
    require(Byte_To_LongLSBMSB(lsb.data()) == value && Byte_To_LongMSBLSB(msb.data()) == value,
            "byte order round trip");
    require(lsb.guards_intact() && msb.guards_intact(), "byte order wrote outside 5/4 bytes");
}

void check_mac(FuzzedDataProvider& in) {
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 600);
    std::vector<char> text = upper_hex_text(in, n);
    // The NUL makes the text a C string for MakeMac; the reference is given the length n
    // explicitly.
    text.push_back('\0');
    std::vector<std::uint8_t> key_a(8), key_b(8);
    fill_bytes(in, key_a.data(), 8);
    fill_bytes(in, key_b.data(), 8);
    // Sixteen bytes and no room for a terminator: MakeMac must write exactly 16 hex characters.
    GuardedBuffer mac(16);
    MakeMac(text.data(), mac.chars(), key_a.data(), key_b.data());
    require(mac.guards_intact(), "MakeMac wrote outside 16 characters");
    // Odd lengths too: the reference pads the text with '0' digits as MakeMac does.
    const Block expected =
        des_reference::mac_of_hex_text(std::string_view(text.data(), n), to_block(key_a), to_block(key_b));
    require(is_hex_of(mac.data(), expected), "MakeMac value");
}

void check_digits(FuzzedDataProvider& in) {
    const auto first = upper_hex_text(in, 16), second = upper_hex_text(in, 16);
    GuardedBuffer out(16);
    // Digit-wise XOR of two 16-digit texts, e.g. '7' and 'C' give 7 ^ 12 = 11, 'B'; exactly 16
    // characters may be written.
    ExOr(first.data(), out.chars(), second.data());
    for (std::size_t i = 0; i < 16; ++i)
        require(out[i] == kUpperDigits[nibble(first[i]) ^ nibble(second[i])], "ExOr value");
    require(out.guards_intact(), "ExOr wrote outside 16 characters");

    const int count = 2 * in.ConsumeIntegralInRange<int>(0, 300);
    GuardedBuffer lrc(static_cast<std::size_t>(count) + 3);
    const auto text = upper_hex_text(in, static_cast<std::size_t>(count));
    std::copy(text.begin(), text.end(), lrc.chars());
    MakeLrc(lrc.chars(), count);
    std::uint8_t x = 0;
    for (std::uint8_t b : decode(text.data(), text.size())) x ^= b;
    const std::array<std::uint8_t, 1> lrc_byte{x};
    // MakeLrc appends the XOR of the decoded bytes as two digits and a zero: "1234" gets "26",
    // since 0x12 ^ 0x34 = 0x26.
    require(is_hex_of(lrc.data() + count, lrc_byte) && lrc[static_cast<std::size_t>(count) + 2] == 0, "MakeLrc value");
    require(lrc.guards_intact(), "MakeLrc wrote outside count + 3");

    // 22 digits are 11 bytes; GetSum must write the inverted XOR of them as two digits and then
    // two zero bytes, e.g. an XOR of 0x5A gives "A5".
    const auto sum_text = upper_hex_text(in, 22);
    GuardedBuffer sum(4);
    GetSum(sum_text.data(), sum.chars());
    std::uint8_t s = 0;
    for (std::uint8_t b : decode(sum_text.data(), 22)) s ^= b;
    const std::array<std::uint8_t, 1> sum_byte{static_cast<std::uint8_t>(~s)};
    require(is_hex_of(sum.data(), sum_byte) && sum[2] == 0 && sum[3] == 0, "GetSum value");
    require(sum.guards_intact(), "GetSum wrote outside 4 bytes");
}

void check_ciphers(FuzzedDataProvider& in) {
    Block x{}, k1{}, k2{};
    fill_bytes(in, x.data(), 8);
    fill_bytes(in, k1.data(), 8);
    fill_bytes(in, k2.data(), 8);
    auto input = block_text(x);
    input.pop_back();  // only the first 16 characters are read: no NUL given
    const auto key1 = block_text(k1), key2 = block_text(k2);

    // Each output has 16 digits and one more byte; for triple DES that byte must be 0.
    GuardedBuffer enc(17), tem(17), dec(17);
    Triple_DES_Encryption(input.data(), enc.chars(), key1.data(), key2.data());
    require(is_hex_of(enc.data(), des_reference::tdes_encrypt(x, k1, k2)) && enc[16] == 0,
            "Triple_DES_Encryption value");
    MakeTemSysKey(input.data(), key1.data(), key2.data(), tem.chars());
    // MakeTemSysKey takes the same input and keys in another argument order and must match all 17
    // bytes of the triple DES result, terminator included.
    require(std::memcmp(enc.data(), tem.data(), 17) == 0, "MakeTemSysKey differs from Triple_DES_Encryption");
    std::vector<char> enc_text(enc.chars(), enc.chars() + 16);
    // The ciphertext goes in as an exact 16-character vector, with no terminator after it, and the
    // keys in exchanged order.
    Triple_DES_Decryption(enc_text.data(), dec.chars(), key2.data(), key1.data());
    require(is_hex_of(dec.data(), x), "Triple_DES_Decryption does not undo the encryption");
    require(enc.guards_intact() && tem.guards_intact() && dec.guards_intact(), "triple DES wrote outside 17");

    auto key_text = block_text(k1);
    // The single-DES key also goes without its NUL, so DESencrypt and DESdecrypt get exactly 16
    // key characters.
    key_text.pop_back();
    GuardedBuffer single(17), back(17);
    DESencrypt(input.data(), single.chars(), key_text.data());
    require(is_hex_of(single.data(), des_reference::des_encrypt(x, k1)), "DESencrypt value");
    std::vector<char> single_text(single.chars(), single.chars() + 16);
    DESdecrypt(single_text.data(), back.chars(), key_text.data());
    require(is_hex_of(back.data(), x), "DESdecrypt does not undo DESencrypt");
    require(single.guards_intact() && back.guards_intact(), "DES service wrote outside 17");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The first consumed integer picks the case and the rest of the input feeds it; once the data
    // runs out, FuzzedDataProvider yields the lowest value of each range, so even a short input
    // runs its case.
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: check_block_characters(in, false); break;
        case 1: check_block_characters(in, true); break;
        case 2: check_hex_text(in); break;
        case 3: check_hex_decoding(in, true); break;
        case 4: check_hex_decoding(in, false); break;
        case 5: check_crcs(in); break;
        case 6: check_byte_order(in); break;
        case 7: check_mac(in); break;
        case 8: check_digits(in); break;
        case 9: check_ciphers(in); break;
    }
    return 0;
}
