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

// Reader status bytes. 0x00 and 0xE7 are what the card library accepts; the
// others are the reader's refusals.
inline constexpr std::uint8_t kStatusOk = 0x00;
inline constexpr std::uint8_t kStatusCardError = 0xE7;       // card answered other than 90 00 / 61 xx
inline constexpr std::uint8_t kStatusBadCheck = 0xF1;        // check character wrong
inline constexpr std::uint8_t kStatusBadLength = 0xF2;       // LN does not match the block
inline constexpr std::uint8_t kStatusBadText = 0xF3;         // odd length, not hex, too short/long, no 0x60
inline constexpr std::uint8_t kStatusUnknownCommand = 0xF4;  // reader command not known
inline constexpr std::uint8_t kStatusNotPowered = 0xF5;      // card exchange while the card is off
inline constexpr std::uint8_t kStatusBadParameters = 0xF6;   // payload too short for the reader command

// "unknown reader command", ...; empty for 0x00, 0xE7 and unknown bytes.
std::string_view reader_status_text(std::uint8_t status);

// "power up 02 00 00", "card-input  SELECT FILE CLA 00 INS A4 ... data 3F01",
// "bad frame: bad check character".
std::string describe_command(const ParsedFrame& command);

// The reply to `command`: `reply` is the block without its check character.
// "status 00 data 1032 SW 90 00 (normal processing)".
std::string describe_reply(const ParsedFrame& command, std::span<const std::uint8_t> reply);

}  // namespace trace
