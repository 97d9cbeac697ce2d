#include "program_run.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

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

// The file that running `name` starts, as execvp would find it: the name
// itself when it holds a slash, else the first executable regular file of
// that name in PATH. Resolved here rather than left to posix_spawnp, whose
// failure to exec may show only as the child's exit status 127 (so under
// some emulators), with no reason given.
std::string resolve_program(const std::string& name) {
    const auto runnable = [](const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return EACCES;
        return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
    };
    if (name.find('/') != std::string::npos) {
        if (const int error = runnable(name); error != 0) {
            throw std::runtime_error("cannot run " + name + ": " + std::strerror(error));
        }
        return name;
    }
    const char* path_variable = std::getenv("PATH");
    const std::string_view path = path_variable != nullptr ? path_variable : "/bin:/usr/bin";
    int first_error = ENOENT;
    for (std::size_t begin = 0; begin <= path.size();) {
        std::size_t end = path.find(':', begin);
        if (end == std::string_view::npos) end = path.size();
        // An empty entry is the current folder.
        const std::string folder = end == begin ? std::string(".") : std::string(path.substr(begin, end - begin));
        const std::string candidate = folder + "/" + name;
        const int error = runnable(candidate);
        if (error == 0) return candidate;
        if (error != ENOENT && error != ENOTDIR && first_error == ENOENT) first_error = error;
        begin = end + 1;
    }
    throw std::runtime_error("cannot run " + name + ": " + std::strerror(first_error));
}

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
    const std::string program = resolve_program(argv[0]);
    const int error = posix_spawn(&pid_, program.c_str(), nullptr, &attributes.value, args.data(), environ);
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
