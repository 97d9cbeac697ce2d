// The card library's line as the tool watches it on a real port: every
// transfer goes on to the serial library unchanged, and what crossed the
// line is decoded in memory, as the record decoder decodes a spy's record,
// for the step that made it. So the card's status words and --trace work on
// a real port without a second process, a file or the spy; and a program
// that records orvel with the spy sees its calls as from any other program.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <serial_line.h>
#include <trace/line_decoder.h>
#include <trace/spy_record.h>

#include "step_runner.h"

namespace orvel::tool {

class LineTap final : public orvel::SerialLine, public FrameSource {
public:
    // Puts itself under the card library until it is destroyed.
    LineTap();
    ~LineTap() override;
    LineTap(const LineTap&) = delete;
    LineTap& operator=(const LineTap&) = delete;

    void clear_received(int port) override;
    bool write(int port, std::span<const unsigned char> bytes) override;
    bool read(int port, std::span<unsigned char> bytes) override;

    std::vector<TracedFrame> take_frames() override;

private:
    void decode(trace::spy::Call& call);

    orvel::SerialLine& line_;
    std::vector<TracedFrame> frames_;  // decoded since the last take_frames()
    trace::LineDecoder decoder_;       // hands its events to frames_
};

}  // namespace orvel::tool
