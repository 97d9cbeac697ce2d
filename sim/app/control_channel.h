// The control channel of orvel-sim (--control): commands on standard input,
// one a line, each answered with one line:
//   fault SPEC      puts a fault in place (sim/fault_rule.h)  -> "ok" | "error: ..."
//   clear-faults    drops every fault not yet applied          -> "ok"
//   exchanges       frames received so far                     -> "exchanges N"
// The answer follows the trace lines of every frame answered before the
// command came, so a client that waits for it has seen their trace too. End of
// input means the controlling process is gone: the program stops.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "sim/simulator.h"

namespace sim_app {

class ControlChannel {
public:
    using Output = std::function<void(const std::string& line)>;

    ControlChannel(sim::Simulator& simulator, Output answer, std::function<void()> end_of_input);
    ~ControlChannel();  // stops reading and joins
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // One command line (without its newline) and its answer.
    static std::string answer(sim::Simulator& simulator, const std::string& command);

private:
    void serve();

    sim::Simulator& simulator_;
    Output answer_;
    std::function<void()> end_of_input_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace sim_app
