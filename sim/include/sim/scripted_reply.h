// A reply given to the simulator from outside its card model (a replayed
// record): characters with the pauses before them, and what follows.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/bytes.h"

namespace sim {

struct ScriptedReply {
    struct Piece {
        std::chrono::nanoseconds at{0};  // after the frame was received
        Bytes bytes;
    };
    std::vector<Piece> pieces;               // none: silence
    bool hang_up = false;                    // after the pieces the line is hung up and the simulator stops serving
    std::chrono::nanoseconds hang_up_at{0};  // when, after the frame was received
    std::string note;                        // a line for the trace (a divergence), empty when none
    bool by_model = false;                   // the card model answers the frame after all; only the note counts
};

// Answers a frame (its characters, terminator included) in place of the
// card model; nullopt lets the card model answer. Called on the serving
// thread, one frame at a time.
using FrameScript = std::function<std::optional<ScriptedReply>(std::span<const std::uint8_t> raw)>;

}  // namespace sim
