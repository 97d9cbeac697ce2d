// One decoded line per frame in and out, for --trace and test logs; the
// decoding itself is the shared one (trace/frame_text.h).
#include <cstdio>
#include <string>

#include <trace/frame_text.h>

#include "sim/simulator.h"

namespace sim {

namespace {

std::string prefix(std::size_t number, const char* direction) {
    char text[32];
    std::snprintf(text, sizeof text, "#%zu %s ", number, direction);
    return text;
}

}  // namespace

std::string describe_frame_in(std::size_t number, const ParsedFrame& frame) {
    return prefix(number, "in ") + trace::describe_command(frame);
}

std::string describe_reply(std::size_t number, const ParsedFrame& frame, std::span<const std::uint8_t> reply_block) {
    // The block as built, with its check character last.
    if (reply_block.size() < 4) return prefix(number, "out") + "nothing";
    return prefix(number, "out") + trace::describe_reply(frame, reply_block.first(reply_block.size() - 1));
}

}  // namespace sim
