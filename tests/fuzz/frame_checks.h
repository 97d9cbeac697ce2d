// What every frame the card library puts on the line must look like, whatever
// the arguments: uppercase hex text of a block starting 0x60 whose LN matches
// its length and whose check character makes the XOR 0, ended by 0x03, at
// most 255 bytes in all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace fuzz_checks {

// ln_from_caller: a command that takes LN from its caller (file creation,
// LN = P3 + 6) is held to that value instead of the block's length.
bool well_formed_frame(std::span<const std::uint8_t> wire, std::optional<std::uint8_t> ln_from_caller = {});

// How a received reply must be judged: text is the characters before its
// terminator. A reply whose first byte decodes (by the serial library's
// digit rule) to 0x60 is a block: sound when every character is a hex digit
// of either case, its LN is its byte count less three and the XOR of all its
// bytes is 0; unsound otherwise. Any other reply is not a block.
enum class ReplyBlock { not_a_block, sound, unsound };
ReplyBlock judge_reply_block(std::span<const std::uint8_t> text);

// Stops the run with a message (libFuzzer records the input).
[[noreturn]] void fail(const char* what);

inline void require(bool holds, const char* what) {
    if (!holds) fail(what);
}

}  // namespace fuzz_checks
