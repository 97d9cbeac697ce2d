// Runs one library call as a step: times it, gathers the frames that crossed
// the line meanwhile (when a trace is available) and judges its result code.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include <trace/frame.h>

#include "step_report.h"

namespace orvel::tool {

// Where traced frames come from: the built-in simulator reports every frame
// it receives and sends; a real port has no such tap.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The frames seen since the last call, oldest first.
    virtual std::vector<TracedFrame> take_frames() = 0;
};

// Sets reply.sw and reply.response_data from a card exchange's reply block
// (without its check character) to `command`.
void set_card_answer(TracedFrame& reply, const trace::ParsedFrame& command, std::span<const std::uint8_t> block);

// The call fills in the values it got back and returns the result code.
using StepCall = std::function<int(std::vector<StepValue>& values)>;

StepResult run_step(const std::string& action, const std::string& function, const StepCall& call, FrameSource* frames);

}  // namespace orvel::tool
