// Many paced readers served by one thread: each pseudo-terminal's peer
// answers every frame it recognises with the reply a real reader gave,
// written in one piece once the reply's time on the wire (10 bits a byte
// at the given rate) has passed since the frame's terminator arrived. It
// costs next to nothing per exchange, so a benchmark of many readers
// measures the clients rather than their peers.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <string>
#include <thread>
#include <vector>

#include "pty_master.h"

namespace bench {

using Frame = std::vector<std::uint8_t>;
// Request frame (terminator included, as text) to the reply to send.
using Replies = std::unordered_map<std::string, Frame>;

class WirePacedResponder {
public:
    WirePacedResponder(int readers, unsigned baud, Replies replies);  // throws without ptys
    ~WirePacedResponder();
    WirePacedResponder(const WirePacedResponder&) = delete;
    WirePacedResponder& operator=(const WirePacedResponder&) = delete;

    const std::string& slave_path(int reader) const {
        return lines_[static_cast<std::size_t>(reader)].pty->slave_path();
    }

private:
    struct Line {
        std::unique_ptr<sim::PtyMaster> pty;  // non-blocking master; holds a slave open, never hangs up
        std::string pending;
    };
    void serve();

    std::vector<Line> lines_;
    unsigned baud_;
    Replies replies_;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace bench
