// A stand-in for the serial line under the card library, put in place of the
// serial library's through the card library's internal line: reads serve
// the fuzz input as the bytes arriving on the line, writes record each frame
// the library sends (and fail chosen ones). The framing helpers are the real
// ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz_line {

// In the served bytes, this value is no character: the read that meets it
// times out (the byte is consumed), so stalls mid-reply can be fuzzed too.
inline constexpr std::uint8_t kReadTimeoutMarker = 0xFE;
inline constexpr int kPort = 3;

// Starts a fresh exchange on the stand-in, putting it under the card library:
// `line` is served to reads; write number i (from 0) fails when bit i of
// write_failures is set.
void reset(std::span<const std::uint8_t> line, std::uint32_t write_failures);

// Every frame the library asked to send (also the failed ones).
const std::vector<std::vector<std::uint8_t>>& written_frames();
std::size_t bytes_served();
// The bytes served so far, time-out markers included.
std::span<const std::uint8_t> served_so_far();

}  // namespace fuzz_line
