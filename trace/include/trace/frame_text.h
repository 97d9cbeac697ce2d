// One line of text for a frame each way: the reader command and the APDU it
// carries, and the reply with its reader status, data and the card's status
// words with their meaning. The simulator's trace, the tool's --trace and
// the record decoder all print frames with these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "trace/frame.h"

namespace trace {

// "unknown reader command", ...; empty for 0x00, 0xE7 and unknown bytes.
std::string_view reader_status_text(std::uint8_t status);

// "power up 02 00 00", "card-input  SELECT FILE CLA 00 INS A4 ... data 3F01",
// "bad frame: bad check character".
std::string describe_command(const ParsedFrame& command);

// The reply to `command`: `reply` is the block without its check character.
// "status 00 data 1032 SW 90 00 (normal processing)".
std::string describe_reply(const ParsedFrame& command, std::span<const std::uint8_t> reply);

}  // namespace trace
