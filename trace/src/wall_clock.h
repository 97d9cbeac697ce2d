// The wall-clock time of a recorded call. A session record carries an
// anchor (spy_format.h): the wall clock read together with its monotonic
// `started`. A call takes the anchor of its own process when its thread is
// that process's first thread (the thread id is the pid), else the anchor
// read last: on one machine and one boot every process's monotonic clock is
// the same, so any anchor of that boot serves.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "trace/spy_record.h"

namespace trace {

class WallClock {
public:
    // Takes the anchor of a session record that carries one.
    void learn(const spy::Call& session);
    // Nanoseconds since the Unix epoch of monotonic time `monotonic_ns` in
    // a call of `thread`; 0 while no anchor is known.
    std::uint64_t at(std::uint64_t monotonic_ns, std::uint32_t thread) const;

private:
    struct Anchor {
        std::uint64_t monotonic_ns = 0;
        std::uint64_t wall_ns = 0;
    };
    // Processes remembered at once: a bound on the memory, whatever the record.
    static constexpr std::size_t kMaxProcesses = 4096;
    std::map<std::uint32_t, Anchor> by_process_;
    std::optional<Anchor> latest_;
};

}  // namespace trace
