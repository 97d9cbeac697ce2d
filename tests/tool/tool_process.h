// Runs the orvel program (or the simulator) as a child process and collects
// what it printed; as root, also as the unprivileged user nobody.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tool_test {

struct ToolRun {
    int exit_status = -1;  // 128 + the signal when one ended it
    std::string out;
    std::string err;
    std::vector<std::string> out_lines() const;
};

using Environment = std::map<std::string, std::string>;

// Runs orvel with these arguments; `environment` entries are set on top of
// the test's own environment.
ToolRun run_orvel(const std::vector<std::string>& args, const Environment& environment = {});

// nobody: what `setpriv --reuid=65534 --regid=65534 --clear-groups` runs as.
inline constexpr uid_t kNobody = 65534;
// Only root can start a process as another user.
bool can_run_as_nobody();
// Why nobody cannot run these programs here, or "" when every one of them
// runs (`--help`, exit 0) as nobody: not root, the switch refused, or a
// folder above a program or its libraries closed to other users (a clone
// under a 0700 folder). Tests that run a program as nobody skip with it.
std::string why_nobody_cannot_run(const std::vector<std::string>& programs);
// In a forked child: drops every group and becomes nobody. False if refused.
bool become_nobody();

// A started child: its pid and the read ends of its stdout and stderr.
struct Started {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Starts program (a path) with args, as nobody when asked. A program that
// cannot be run exits with 127 (126 when nobody may not execute it).
Started start_program(const std::string& program, const std::vector<std::string>& args,
                      const Environment& environment = {}, bool as_nobody = false);
// Reads the child's output to its end and waits for it.
ToolRun finish(Started& child);
// One line of the child's stdout (without the newline), or "" when none
// came within timeout.
std::string read_line(const Started& child, std::chrono::milliseconds timeout);

// Runs orvel as nobody.
ToolRun run_orvel_as_nobody(const std::vector<std::string>& args, const Environment& environment = {});

}  // namespace tool_test
