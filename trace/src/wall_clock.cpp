#include "wall_clock.h"

namespace trace {

void WallClock::learn(const spy::Call& session) {
    if (session.args.size() < 2 || session.args[1] <= 0) return;
    const Anchor anchor{session.started_ns, static_cast<std::uint64_t>(session.args[1])};
    latest_ = anchor;
    const auto pid = static_cast<std::uint32_t>(session.args[0]);
    if (by_process_.size() >= kMaxProcesses && !by_process_.contains(pid)) by_process_.erase(by_process_.begin());
    by_process_[pid] = anchor;
}

std::uint64_t WallClock::at(std::uint64_t monotonic_ns, std::uint32_t thread) const {
    const auto own = by_process_.find(thread);
    const Anchor* anchor = own != by_process_.end() ? &own->second : (latest_ ? &*latest_ : nullptr);
    if (anchor == nullptr) return 0;
    // Modulo 2^64, so that a time before the anchor (another process's,
    // read later) comes out right too; one before the epoch is unknown.
    const std::uint64_t wall = anchor->wall_ns + (monotonic_ns - anchor->monotonic_ns);
    return wall < std::uint64_t{1} << 63 ? wall : 0;
}

}  // namespace trace
