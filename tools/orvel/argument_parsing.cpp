/*
 * Converts command-line text into bytes, keys and bounded numbers, and turns bytes back into hex
 * text. hex_digits is the one entry point for hex input. It drops spaces and a leading 0x and
 * refuses any other non-hex character, so parse_hex, parse_hex_value and everything built on them
 * only ever see valid digits. parse_hex pairs the digits into bytes, and parse_hex_exact,
 * parse_hex_up_to and parse_key add length checks on top. Each refusal is an ArgumentError whose
 * sentence names the argument and quotes its text.
 */
#include "argument_parsing.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace orvel::tool {

namespace {

// Gives 0 to 15 for a hex digit in either case, else -1; the arithmetic callers only run after
// hex_digits has ruled out -1.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
// `"\"" + std::string(...)` at -O3.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return out;
}

std::string byte_count(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// The hex digits of text, without spaces and the optional 0x prefix.
std::string hex_digits(std::string_view name, std::string_view text) {
    std::string digits;
    std::string_view rest = text;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) rest.remove_prefix(2);
    for (char c : rest) {
        if (c == ' ') continue;
        if (hex_digit_value(c) < 0) {
            throw ArgumentError(kExitMalformedHex, std::string(name) + ": " + quoted(text) +
                                                       " is not hex text (the character '" + std::string(1, c) +
                                                       "' is not a digit 0-9 or A-F).");
        }
        digits.push_back(c);
    }
    return digits;
}

}  // namespace

Bytes parse_hex(std::string_view name, std::string_view text) {
    std::string digits = hex_digits(name, text);
    // Example: "0x0A ff" gives digits "0Aff", four digits and two bytes 0A FF; "ABC" has three
    // digits and is refused here.
    if (digits.size() % 2 != 0) {
        throw ArgumentError(kExitMalformedHex, std::string(name) + ": " + quoted(text) +
                                                   " has an odd number of hex digits (" +
                                                   std::to_string(digits.size()) + "); each byte takes two.");
    }
    // Text with no digits at all, such as "" or "0x", passes the even check with zero digits and
    // yields an empty result; callers that need at least one byte check for that themselves.
    Bytes out;
    out.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(hex_digit_value(digits[i]) * 16 + hex_digit_value(digits[i + 1])));
    }
    return out;
}

Bytes parse_hex_exact(std::string_view name, std::string_view text, std::size_t size) {
    Bytes out = parse_hex(name, text);
    if (out.size() != size) {
        throw ArgumentError(kExitWrongLength, std::string(name) + " must be " + byte_count(size) + " (" +
                                                  std::to_string(2 * size) + " hex digits), not " +
                                                  byte_count(out.size()) + ".");
    }
    return out;
}

Bytes parse_hex_up_to(std::string_view name, std::string_view text, std::size_t max_size) {
    Bytes out = parse_hex(name, text);
    if (out.size() > max_size) {
        throw ArgumentError(kExitWrongLength, std::string(name) + " holds " + byte_count(out.size()) + "; at most " +
                                                  byte_count(max_size) + " fit in one command.");
    }
    return out;
}

Key parse_key(std::string_view name, std::string_view text) {
    // parse_hex_exact guarantees exactly 8 bytes, so the copy fills the whole key; a key of any
    // other length has already failed with kExitWrongLength.
    Bytes bytes = parse_hex_exact(name, text, 8);
    Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

unsigned parse_hex_value(std::string_view name, std::string_view text, unsigned max) {
    std::string digits = hex_digits(name, text);
    // Unlike parse_hex, an empty digit string is refused here, since it would otherwise read as 0.
    if (digits.empty()) {
        throw ArgumentError(kExitMalformedHex, std::string(name) + ": " + quoted(text) + " holds no hex digit.");
    }
    unsigned long value = 0;
    for (char c : digits) {
        value = value * 16 + static_cast<unsigned long>(hex_digit_value(c));
        // The check runs after each digit, so leading zeros cost nothing ("0000FF" passes for max
        // FF), while "100" fails on its third digit once the value reaches 256.
        if (value > max) {
            char max_text[16];
            std::snprintf(max_text, sizeof max_text, "%X", max);
            throw ArgumentError(kExitOutOfRange, std::string(name) + ": " + quoted(text) +
                                                     " is out of range (hex 0 to " + max_text + ").");
        }
    }
    return static_cast<unsigned>(value);
}

long long parse_integer(std::string_view name, std::string_view text, long long min, long long max) {
    long long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, value);
    // std::from_chars takes no leading '+' or space and stops at the first non-digit, so "+5", "
    // 5" and "5x" all end here with kExitUsage.
    if (error == std::errc::invalid_argument || end != last || text.empty()) {
        throw ArgumentError(kExitUsage, std::string(name) + ": " + quoted(text) + " is not a decimal integer.");
    }
    // A number too large for long long still consumes all its digits, so it passes the first test
    // and is reported here as out of range rather than as not a number.
    if (error == std::errc::result_out_of_range || value < min || value > max) {
        throw ArgumentError(kExitOutOfRange, std::string(name) + ": " + std::string(text) + " is out of range (" +
                                                 std::to_string(min) + " to " + std::to_string(max) + ").");
    }
    return value;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        // The high nibble comes first: 0xA5 gives kDigits[10] 'A', then kDigits[5] '5'.
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0F]);
    }
    return out;
}

}  // namespace orvel::tool
