// The line of a real port as the spy recorded it: orvel runs itself under
// the spy with a private record file and reads back, after each step, the
// frames that step exchanged. So --trace and the card's status words work on
// a real port as they do on --sim.
#pragma once

#include <memory>
#include <string>

#include "step_runner.h"

namespace orvel::tool {

class SpyTap : public FrameSource {
public:
    // The tap of this process, when it runs under the spy that orvel set up
    // for itself; null otherwise.
    static std::unique_ptr<SpyTap> from_environment();

    // Runs this program again under the spy with a private, unnamed record
    // file (an inherited descriptor) and the same arguments, so that
    // from_environment() finds it. Returns only when that cannot be done (no
    // spy library, a sanitizer build, or already under it).
    static void reexec_under_spy(char** argv);

    explicit SpyTap(std::string path) : path_(std::move(path)) {}
    SpyTap(const SpyTap&) = delete;
    SpyTap& operator=(const SpyTap&) = delete;

    std::vector<TracedFrame> take_frames() override;

private:
    std::string path_;
    std::size_t taken_ = 0;  // frame events already handed out
};

}  // namespace orvel::tool
