// The application orvel-sim runs after `--`: started with the simulator's
// port in its environment, waited for on a thread of its own, which stops
// the simulator (SIGTERM to this process) when the application ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace sim_app {

class ProgramRun {
public:
    // Starts argv[0] (looked up in PATH) with the signal mask emptied and
    // SIGPIPE back to its default. Throws std::runtime_error with the
    // reason when it cannot be started.
    explicit ProgramRun(const std::vector<std::string>& argv);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Ends a program still running (SIGTERM) and waits for it.
    void stop();
    bool ended() const { return ended_.load(); }
    // The program's exit status, 128 + N for a program killed by signal N.
    int exit_status() const { return status_.load(); }

private:
    pid_t pid_ = -1;
    std::atomic<bool> ended_{false};
    std::atomic<int> status_{0};
    std::thread waiter_;
};

}  // namespace sim_app
