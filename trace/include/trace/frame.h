// Wire frames of the reader: the hex text between one 0x03 and the next,
// decoded into a block and checked (block start, check character, LN). The
// one place that knows how to read a frame: the simulated reader parses what
// it receives with it, the decoder what crossed the line each way. Pure
// functions over bytes: any input is handled, none makes them crash, hang or
// read or write out of bounds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <orvel_common/reader_wire.h>

namespace trace {

using Bytes = std::vector<std::uint8_t>;

// The reader's wire: block start, reader commands, status bytes.
using namespace orvel::wire;
inline constexpr std::uint8_t kFrameEnd = orvel::wire::kFrameTerminator;

// Longest block with its check character a frame carries (254 hex
// characters before the terminator).
inline constexpr std::size_t kMaxFrameBytes = orvel::wire::kMaxReplyBytes;

enum class FrameError : std::uint8_t {
    none,
    empty,       // terminator alone
    odd_length,  // odd number of characters before the terminator
    not_hex,     // a character that is not a hex digit (lowercase too, unless allowed)
    too_short,   // fewer than 4 bytes (block start, LN, reader command, check character)
    too_long,    // more than 127 bytes (254 characters)
    bad_start,   // first byte not 0x60
    bad_check,   // XOR of the block and its check character not 0
    bad_ln,      // LN is not the block length less two
};

std::string_view describe(FrameError error);

// The reader takes uppercase digits only (the card library writes nothing
// else); the card library decodes replies in either case.
enum class HexDigits : bool { uppercase, either_case };

struct ParsedFrame {
    FrameError error = FrameError::empty;
    Bytes block;  // decoded block without its check character (as far as it decodes)

    bool ok() const { return error == FrameError::none; }
    std::uint8_t reader_command() const { return block.size() > 2 ? block[2] : 0; }
    // Bytes after the reader command: the APDU of a card exchange, the
    // reader status and what follows it in a reply.
    std::span<const std::uint8_t> payload() const {
        return block.size() > 3 ? std::span<const std::uint8_t>(block).subspan(3) : std::span<const std::uint8_t>();
    }
};

// Parses the characters of one frame, without its 0x03 terminator.
ParsedFrame parse_frame(std::span<const std::uint8_t> text, HexDigits digits = HexDigits::uppercase);

// Uppercase hex text of the block followed by 0x03.
Bytes encode_wire(std::span<const std::uint8_t> block);

// Uppercase hex of bytes, with a separator between bytes when given.
std::string to_hex(std::span<const std::uint8_t> bytes, std::string_view separator = "");

}  // namespace trace
