/*
 * Implements the frame judgements declared in the header plus the abort helper. well_formed_frame
 * is strict, accepting only uppercase digits within the terminator and size limits, while
 * judge_reply_block first decodes the leading pair by the serial library's lenient digit rule to
 * decide whether a reply is a block at all, and only then applies the hex, LN and XOR tests. fail,
 * reached through require, ends the run with abort.
 */
#include "frame_checks.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace fuzz_checks {
namespace {

constexpr std::uint8_t kTerminator = 0x03;
constexpr std::uint8_t kBlockStart = 0x60;
constexpr std::size_t kMaxWireBytes = 255;

std::optional<std::uint8_t> upper_hex_digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

bool any_case_hex_digit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The serial library's decoders give every character a value.
std::uint8_t decoded_nibble(std::uint8_t c) { return static_cast<std::uint8_t>(c <= '9' ? c & 0x0F : (c + 9) & 0x0F); }

}  // namespace

ReplyBlock judge_reply_block(std::span<const std::uint8_t> text) {
    if (text.size() < 2) return ReplyBlock::not_a_block;
    // 'A' and 'a' both decode to 10 and 'G' to 0 ((0x47 + 9) & 0x0F), so a first pair can name a
    // block without being valid hex; such a reply is then unsound, not "not a block".
    if ((decoded_nibble(text[0]) << 4 | decoded_nibble(text[1])) != kBlockStart) return ReplyBlock::not_a_block;
    if (text.size() % 2 != 0) return ReplyBlock::unsound;
    std::uint8_t check = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!any_case_hex_digit(text[i])) return ReplyBlock::unsound;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(decoded_nibble(text[i]) << 4 | decoded_nibble(text[i + 1])));
        check ^= bytes.back();
    }
    // Example: "600060" decodes to 60 00 60, LN 0 equals 3 - 3 and the XOR is 0, so it is sound.
    if (bytes.size() < 3 || bytes[1] != bytes.size() - 3 || check != 0) return ReplyBlock::unsound;
    return ReplyBlock::sound;
}

bool well_formed_frame(std::span<const std::uint8_t> wire, std::optional<std::uint8_t> ln_from_caller) {
    if (wire.size() < 3 || wire.size() > kMaxWireBytes || wire.back() != kTerminator) return false;
    const auto text = wire.first(wire.size() - 1);
    if (text.size() % 2 != 0) return false;
    std::vector<std::uint8_t> block;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto high = upper_hex_digit(text[i]);
        const auto low = upper_hex_digit(text[i + 1]);
        if (!high || !low) return false;
        block.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
    }
    // block start, LN, and at least the check character
    if (block.size() < 2 || block[0] != kBlockStart) return false;
    std::uint8_t check = 0;
    for (std::uint8_t b : block) check ^= b;
    if (check != 0) return false;
    // The same bytes followed by 0x03 form a well-formed frame when no LN is supplied by the
    // caller.
    return ln_from_caller ? block[1] == *ln_from_caller : block[1] == block.size() - 3;
}

void fail(const char* what) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
}

}  // namespace fuzz_checks
