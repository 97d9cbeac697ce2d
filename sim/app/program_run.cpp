#include "program_run.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace sim_app {

namespace {

// posix_spawn attributes owned for the length of one spawn.
struct SpawnAttributes {
    posix_spawnattr_t value;
    SpawnAttributes() { posix_spawnattr_init(&value); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 1;
}

}  // namespace

ProgramRun::ProgramRun(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::runtime_error("no program to run");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // This process blocks the stop signals (it waits for them) and ignores
    // SIGPIPE; the program gets neither.
    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes.value, &none);
    posix_spawnattr_setsigdefault(&attributes.value, &pipe_signal);
    posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int error = posix_spawnp(&pid_, args[0], nullptr, &attributes.value, args.data(), environ);
    if (error != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(error));

    // The program stays a zombie until stop() reaps it, so that its pid
    // cannot be another process's when stop() signals it.
    waiter_ = std::thread([this] {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        ended_ = true;
        // The stop signals are blocked on every thread; main takes this one in sigwait.
        kill(getpid(), SIGTERM);
    });
}

void ProgramRun::stop() {
    if (!waiter_.joinable()) return;
    if (!ended_) kill(pid_, SIGTERM);
    waiter_.join();
    int wait_status = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(pid_, &wait_status, 0);
    } while (waited < 0 && errno == EINTR);
    status_ = waited == pid_ ? status_of(wait_status) : 1;
}

ProgramRun::~ProgramRun() { stop(); }

}  // namespace sim_app
