/*
 * Converts between a block and its wire form as hex text. parse_frame decodes two characters per
 * byte, then checks the length, block start, XOR check character and LN in that order. encode_wire
 * does the reverse and adds the frame end, and to_hex prints bytes for display.
 */
#include "trace/frame.h"

namespace trace {

namespace {

constexpr std::size_t kMinFrameBytes = 4;  // block start, LN, reader command, check character

// Uppercase digits are always accepted, lowercase only with either_case; -1 marks anything else.
int hex_value(std::uint8_t c, HexDigits digits) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (digits == HexDigits::either_case && c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

std::string_view describe(FrameError error) {
    switch (error) {
        case FrameError::none: return "ok";
        case FrameError::empty: return "empty frame";
        case FrameError::odd_length: return "odd number of characters";
        case FrameError::not_hex: return "not hex text";
        case FrameError::too_short: return "frame too short";
        case FrameError::too_long: return "frame too long";
        case FrameError::bad_start: return "no block start";
        case FrameError::bad_check: return "bad check character";
        case FrameError::bad_ln: return "LN does not match";
    }
    return "unknown";
}

ParsedFrame parse_frame(std::span<const std::uint8_t> text, HexDigits digits) {
    ParsedFrame frame;
    if (text.empty()) {
        frame.error = FrameError::empty;
        return frame;
    }
    if (text.size() > 2 * kMaxFrameBytes) {
        frame.error = FrameError::too_long;
        return frame;
    }
    if (text.size() % 2 != 0) {
        frame.error = FrameError::odd_length;
        return frame;
    }
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_value(text[i], digits);
        int low = hex_value(text[i + 1], digits);
        // On a bad pair, the block keeps the bytes decoded before it.
        if (high < 0 || low < 0) {
            frame.error = FrameError::not_hex;
            frame.block = std::move(bytes);
            return frame;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    // The XOR over all bytes is zero for a sound frame, because the check character is the XOR of
    // the rest: 02 01 30 33 gives 0.
    std::uint8_t check = 0;
    for (auto b : bytes) check ^= b;
    // The check character is dropped even when a test below fails; the checks above leave at least
    // one byte, so end() - 1 stays in range.
    frame.block.assign(bytes.begin(), bytes.end() - 1);
    // too_short comes first so that block[1] exists for the LN test.
    if (bytes.size() < kMinFrameBytes) {
        frame.error = FrameError::too_short;
    } else if (bytes[0] != kBlockStart) {
        frame.error = FrameError::bad_start;
    } else if (check != 0) {
        frame.error = FrameError::bad_check;
    } else if (frame.block[1] != frame.block.size() - 2) {
        frame.error = FrameError::bad_ln;
    } else {
        frame.error = FrameError::none;
    }
    return frame;
}

Bytes encode_wire(std::span<const std::uint8_t> block) {
    Bytes wire;
    wire.reserve(block.size() * 2 + 1);
    for (auto b : block) {
        wire.push_back(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
        wire.push_back(static_cast<std::uint8_t>(kHexDigits[b & 0x0F]));
    }
    wire.push_back(kFrameEnd);
    return wire;
}

// The separator goes between bytes only: {0x02, 0xAF} with " " gives "02 AF".
std::string to_hex(std::span<const std::uint8_t> bytes, std::string_view separator) {
    std::string text;
    text.reserve(bytes.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += separator;
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace trace
