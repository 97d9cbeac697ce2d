// Wire frames of the reader: what the client sends is parsed by the shared
// frame parser (trace/frame.h); here is what the reader answers. Pure
// functions over bytes: any input is handled, none makes them crash, hang or
// read or write out of bounds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <trace/frame.h>

#include "sim/bytes.h"

namespace sim {

using trace::encode_wire;
using trace::FrameError;
using trace::parse_frame;
using trace::ParsedFrame;
using trace::to_hex;
using trace::kBlockStart;
using trace::kFrameEnd;
using trace::kMaxFrameBytes;
using trace::kReaderCardInput;
using trace::kReaderCardOutput;
using trace::kReaderPowerDown;
using trace::kReaderPowerUp;
using trace::describe;

// Reader status bytes. 0x00 and 0xE7 are what the client accepts; the others
// are this reader's refusals.
inline constexpr std::uint8_t kStatusOk = 0x00;
inline constexpr std::uint8_t kStatusCardError = 0xE7;       // card answered other than 90 00 / 61 xx
inline constexpr std::uint8_t kStatusBadCheck = 0xF1;        // check character wrong
inline constexpr std::uint8_t kStatusBadLength = 0xF2;       // LN does not match the block
inline constexpr std::uint8_t kStatusBadText = 0xF3;         // odd length, not hex, too short/long, no 0x60
inline constexpr std::uint8_t kStatusUnknownCommand = 0xF4;  // reader command not known
inline constexpr std::uint8_t kStatusNotPowered = 0xF5;      // card exchange while the card is off
inline constexpr std::uint8_t kStatusBadParameters = 0xF6;   // payload too short for the reader command

// Reader status the reader answers a malformed frame with.
std::uint8_t refusal_status(FrameError error);

// Builds a reply block: 0x60, LN, status, rest, check character. rest is cut
// so that the block stays within kMaxFrameBytes.
Bytes make_reply_block(std::uint8_t status, std::span<const std::uint8_t> rest);

}  // namespace sim
