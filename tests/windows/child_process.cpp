// Starting this program again: CreateProcess on Windows, posix_spawn
// elsewhere, of ORVEL_TEST_SELF when the build names a launcher there (a
// program under qemu-user cannot exec another target program by itself),
// else of /proc/self/exe.
#include "child_process.h"

#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
// Declared here so posix_spawn can hand the child this process's environment, including the
// variable set just before the spawn.
extern char** environ;
#endif

namespace line_scenarios {

int run_this_program(const char* filter, const char* name, const char* value) {
    const std::string filter_option = std::string("--gtest_filter=") + filter;
#ifdef _WIN32
    char path[MAX_PATH] = {};
    if (GetModuleFileNameA(nullptr, path, MAX_PATH) == 0) return -1;
    // The child inherits this process's environment because CreateProcessA gets a null environment
    // block; the variable is removed again right after the start, so only the child sees it.
    SetEnvironmentVariableA(name, value);
    // The path is quoted so that spaces in it do not split the command line.
    std::string command = "\"" + std::string(path) + "\" " + filter_option;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // CreateProcessA may write into the command line, hence the writable buffer of a non-const
    // string.
    const BOOL started =
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableA(name, nullptr);
    if (!started) return -1;
    WaitForSingleObject(child.hProcess, INFINITE);
    // Stays 1, a failure, if the exit code cannot be read.
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return static_cast<int>(status);
#else
    setenv(name, value, 1);
    const char* self = std::getenv("ORVEL_TEST_SELF");
    std::string program = self != nullptr && *self != '\0' ? self : "/proc/self/exe";
    char* argv[] = {program.data(), const_cast<char*>(filter_option.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    unsetenv(name);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal reports -1, the same as one that never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

}  // namespace line_scenarios
