#include "client_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace sim {

ClientWatch::ClientWatch(const std::string& slave_path) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot watch the pseudo-terminal (inotify)");
    if (inotify_add_watch(fd_, slave_path.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        close(fd_);
        throw std::runtime_error("cannot watch " + slave_path);
    }
}

ClientWatch::~ClientWatch() { close(fd_); }

bool ClientWatch::take_events() {
    bool last_left = false;
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = read(fd_, buffer.data(), buffer.size());
        if (n <= 0) return last_left;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (event.mask & IN_OPEN) ++clients_;
            if (event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                // An overflowed queue may have lost opens: never below zero.
                if (clients_ > 0) --clients_;
                if (clients_ == 0) last_left = true;
            }
        }
    }
}

}  // namespace sim
