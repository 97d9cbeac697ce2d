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
#include <trace/frame_text.h>

#include "sim/bytes.h"

namespace sim {

using trace::describe;
using trace::encode_wire;
using trace::FrameError;
using trace::kBlockStart;
using trace::kFrameEnd;
using trace::kMaxFrameBytes;
using trace::kReaderCardInput;
using trace::kReaderCardOutput;
using trace::kReaderPowerDown;
using trace::kReaderPowerUp;
using trace::parse_frame;
using trace::ParsedFrame;
using trace::to_hex;

// Reader status bytes (trace/frame_text.h).
using trace::kStatusBadCheck;
using trace::kStatusBadLength;
using trace::kStatusBadParameters;
using trace::kStatusBadText;
using trace::kStatusCardError;
using trace::kStatusNotPowered;
using trace::kStatusOk;
using trace::kStatusUnknownCommand;

// Reader status the reader answers a malformed frame with.
std::uint8_t refusal_status(FrameError error);

// Builds a reply block: 0x60, LN, status, rest, check character. rest is cut
// so that the block stays within kMaxFrameBytes.
Bytes make_reply_block(std::uint8_t status, std::span<const std::uint8_t> rest);

}  // namespace sim
