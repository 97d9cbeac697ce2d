#include "record_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "call_record.h"
#include "real_library.h"

namespace tarvex_spy {

namespace {

std::string named_file() {
    if (const char* name = std::getenv("TARVEX_SPY_FILE"); name != nullptr && *name != '\0') return name;
    std::string conf = own_path();
    const auto slash = conf.rfind('/');
    conf = (slash == std::string::npos ? std::string(".") : conf.substr(0, slash)) + "/tarvex-spy.conf";
    std::ifstream in(conf);
    std::string line;
    if (in && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        return line;
    }
    return {};
}

std::string program_path() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return path;
}

void write_session() {
    CallRecord session(RecordKind::session, 0, -1, true);
    session.arg(::getpid());
    const std::string& real = real_path();
    session.sent(real.data(), real.size());
    const std::string program = program_path();
    session.received(program.data(), program.size());
}

// A child of fork() records into the same file, under its own pid.
void after_fork_in_child() { write_session(); }

int open_file() {
    const std::string name = named_file();
    if (name.empty()) return -1;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // Several processes may start on one file: the first writes the header.
    ::flock(fd, LOCK_EX);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size == 0) {
        const auto header = trace::spy::file_header();
        if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
            ::flock(fd, LOCK_UN);
            ::close(fd);
            return -1;
        }
    }
    ::flock(fd, LOCK_UN);
    return fd;
}

int record_fd() {
    static const int fd = [] {
        const int saved = errno;
        const int opened = open_file();
        errno = saved;
        return opened;
    }();
    return fd;
}

struct SessionStart {
    SessionStart() {
        if (record_fd() < 0) return;
        write_session();
        ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
    }
};

}  // namespace

bool file_open() { return record_fd() >= 0; }

bool recording() {
    static const SessionStart started;
    return record_fd() >= 0;
}

void write_record(std::span<const std::uint8_t> record) {
    const int fd = record_fd();
    if (fd < 0) return;
    const int saved = errno;
    // O_APPEND makes each whole write land at the end, between other
    // threads' and processes' records; a short write leaves a torn record
    // that the reader recognises.
    ssize_t n;
    do {
        n = ::write(fd, record.data(), record.size());
    } while (n < 0 && errno == EINTR);
    errno = saved;
}

}  // namespace tarvex_spy
