/*
 * Runs a program as a child process with its standard output and error piped back, optionally
 * after switching to the user nobody, and collects what it printed and how it ended. start_program
 * forks and execs, returning a Started with the pid and both pipes' read ends. read_line may take
 * single lines from standard output while the child runs, and finish later drains both pipes,
 * reaps the child and clears the Started. The child's exit codes 125, 126 and 127 mark a refused
 * user switch, a refused exec and any other exec failure, which why_nobody_cannot_run turns into a
 * reason.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace tool_test {

std::vector<std::string> ToolRun::out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool can_run_as_nobody() { return geteuid() == 0; }

bool become_nobody() {
    // Groups and the group id are changed before the user id, since once the process is nobody it
    // may no longer change them.
    return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
           setresuid(kNobody, kNobody, kNobody) == 0;
}

Started start_program(const std::string& program, const std::vector<std::string>& args, const Environment& environment,
                      bool as_nobody) {
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program, while the dup2 copies on stdout
    // and stderr do not carry the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Everything the child needs is prepared before fork.
    std::vector<std::string> copies = args;
    copies.insert(copies.begin(), program);
    // argv points into the strings in copies, which must stay alive until execv.
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        if (as_nobody && !become_nobody()) _exit(125);
        execv(program.c_str(), argv.data());
        // EACCES gives 126, any other exec failure (such as a missing file) 127.
        _exit(errno == EACCES ? 126 : 127);
    }
    // Without closing the parent's write ends, the pipes would never report end of file and finish
    // would block forever.
    close(out_pipe[1]);
    close(err_pipe[1]);
    return {child, out_pipe[0], err_pipe[0]};
}

std::string read_line(const Started& child, std::chrono::milliseconds timeout) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The remaining time is recomputed on every byte, so the whole line shares one deadline; bytes
    // are read one at a time so nothing past the newline is taken from finish.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd fd{child.out, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "";
        char c = 0;
        // End of file also gives "", dropping any partial line.
        if (read(child.out, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line.push_back(c);
    }
}

ToolRun finish(Started& child) {
    ToolRun run;
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is accepted so a closed pipe is still read once, returns 0 and is closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    // A child killed by SIGTERM (15) reports 143.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    child = {};
    return run;
}

std::string why_nobody_cannot_run(const std::vector<std::string>& programs) {
    if (!can_run_as_nobody()) return "needs root, to run programs as the user nobody (uid 65534)";
    for (const auto& program : programs) {
        Started child = start_program(program, {"--help"}, {}, true);
        const ToolRun run = finish(child);
        switch (run.exit_status) {
            case 0: continue;
            case 125: return "the machine refused to make this process the user nobody (uid 65534)";
            case 126: return "the user nobody cannot reach " + program + ": a folder above it is closed to other users";
            default:
                return "the user nobody cannot run " + program + " (exit " + std::to_string(run.exit_status) +
                       "; a folder holding its libraries may be closed to other users): " + run.err;
        }
    }
    return "";
}

ToolRun run_orvel(const std::vector<std::string>& args, const Environment& environment) {
    Started child = start_program(ORVEL_TOOL_PATH, args, environment);
    return finish(child);
}

ToolRun run_orvel_as_nobody(const std::vector<std::string>& args, const Environment& environment) {
    Started child = start_program(ORVEL_TOOL_PATH, args, environment, true);
    return finish(child);
}

}  // namespace tool_test
