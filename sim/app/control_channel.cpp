/*
 * Reads command lines from standard input on its own thread, answers each through the answer
 * callback and calls the end-of-input callback once input ends or fails. A pipe lets the
 * destructor wake the thread's poll so that the thread can be joined. The static answer method
 * trims one line and acts on the simulator: it counts exchanges, clears faults or applies a parsed
 * fault rule. Blank lines get no answer; an overlong line gets one error when its newline arrives.
 */
#include "control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "sim/fault_rule.h"

namespace sim_app {

namespace {

// Counted before trimming; characters past the limit are dropped until the newline.
constexpr std::size_t kMaxCommandLength = 4096;  // a longer line is answered as an error and skipped

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

ControlChannel::ControlChannel(sim::Simulator& simulator, Output answer, std::function<void()> end_of_input)
    : simulator_(simulator), answer_(std::move(answer)), end_of_input_(std::move(end_of_input)) {
    // O_CLOEXEC keeps the pipe out of any program this process executes.
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("control channel: no pipe");
    thread_ = std::thread([this] { serve(); });
}

ControlChannel::~ControlChannel() {
    // Any byte makes the read end readable, which serve takes as the order to stop; the write is
    // retried only when a signal interrupts it.
    const char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
}

std::string ControlChannel::answer(sim::Simulator& simulator, const std::string& command) {
    const std::string line = trimmed(command);
    if (line == "exchanges") return "exchanges " + std::to_string(simulator.exchange_count());
    if (line == "clear-faults") {
        simulator.clear_faults();
        return "ok";
    }
    if (line.rfind("fault ", 0) == 0) {
        auto parsed = sim::parse_fault_rule(trimmed(line.substr(6)));
        if (!parsed.rule) return "error: " + parsed.error;
        sim::apply_fault_rule(simulator, *parsed.rule);
        return "ok";
    }
    return "error: unknown command '" + line + "' (fault SPEC, clear-faults, exchanges)";
}

void ControlChannel::serve() {
    std::string pending;
    bool overlong = false;
    char chunk[512];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested before standard input, so a stop wins even when input is waiting too, and it
        // leaves without calling end_of_input_.
        if (fds[1].revents != 0) return;  // stopping
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // 0 is end of input, and a negative count other than EINTR is an error; both end the loop
        // and call end_of_input_.
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                if (pending.size() < kMaxCommandLength) {
                    pending.push_back(chunk[i]);
                } else {
                    overlong = true;
                }
                continue;
            }
            if (overlong) {
                answer_("error: command longer than " + std::to_string(kMaxCommandLength) + " characters");
            } else if (!trimmed(pending).empty()) {
                answer_(answer(simulator_, pending));
            }
            pending.clear();
            overlong = false;
        }
    }
    end_of_input_();
}

}  // namespace sim_app
