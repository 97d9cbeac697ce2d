// Transfer budgets and the time-outs installed for them.
#include "transfer_budget.h"

#include <algorithm>

namespace tarvex {
namespace {

// All five fields count: install_budget uses this both to skip reinstalling what is already in
// force and to notice when the merged time-outs have come back to the working ones.
bool same(const os::CommTimeouts& a, const os::CommTimeouts& b) {
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
           a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
           a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

// Negative values become 0 and anything above os::kLongestWaitMs becomes that limit, e.g. -250
// gives 0.
os::Dword clamp_ms(std::int64_t ms) {
    return static_cast<os::Dword>(std::clamp<std::int64_t>(ms, 0, os::kLongestWaitMs));
}

}  // namespace

// For 4 bytes and a constant of 200: 500*4 + 200 = 2200 ms.
os::Dword transfer_budget_ms(std::uint32_t count, std::int64_t constant_ms) {
    // At most 500 * (2^32 - 1) + 2^31: far inside 64 bits.
    return clamp_ms(std::int64_t{kPerByteTimeoutMs} * count + constant_ms);
}

// A negative t, e.g. -1, becomes a read constant of 0.
os::CommTimeouts working_timeouts_for(int t) {
    return {
        .ReadIntervalTimeout = kReadIntervalNone,
        .ReadTotalTimeoutMultiplier = kPerByteTimeoutMs,
        .ReadTotalTimeoutConstant = clamp_ms(t),
        .WriteTotalTimeoutMultiplier = kPerByteTimeoutMs,
        .WriteTotalTimeoutConstant = kWriteTimeoutConstantMs,
    };
}

// Worked case: read_timeout_ms -100 and a 2-byte read give wanted_ms 900, but working_gives_it is
// false because the constant is negative, so the read half becomes interval none, multiplier 0 and
// constant transfer_budget_ms(2, -100) = 900, while the write half keeps what was installed.
bool install_budget(PortRow& row, Transfer transfer, std::uint32_t count) {
    const std::int64_t constant =
        transfer == Transfer::read ? std::int64_t{row.read_timeout_ms} : std::int64_t{kWriteTimeoutConstantMs};
    const std::int64_t wanted_ms = std::int64_t{kPerByteTimeoutMs} * count + constant;
    const bool working_gives_it = constant >= 0 && wanted_ms <= std::int64_t{os::kLongestWaitMs};
    // The common case: no system call and no change to the row.
    if (working_gives_it && !row.transfer_timeouts) return true;

    // Only this transfer's half changes; the other keeps what is installed.
    os::CommTimeouts wanted = row.transfer_timeouts.value_or(row.working_timeouts);
    const os::CommTimeouts& working = row.working_timeouts;
    if (transfer == Transfer::read) {
        wanted.ReadIntervalTimeout = working_gives_it ? working.ReadIntervalTimeout : kReadIntervalNone;
        wanted.ReadTotalTimeoutMultiplier = working_gives_it ? working.ReadTotalTimeoutMultiplier : 0;
        wanted.ReadTotalTimeoutConstant =
            working_gives_it ? working.ReadTotalTimeoutConstant : transfer_budget_ms(count, constant);
    } else {
        // Never 0 and 0, which would mean no limit: the budget is at least 1000.
        wanted.WriteTotalTimeoutMultiplier = working_gives_it ? working.WriteTotalTimeoutMultiplier : 0;
        wanted.WriteTotalTimeoutConstant =
            working_gives_it ? working.WriteTotalTimeoutConstant : transfer_budget_ms(count, constant);
    }
    if (row.transfer_timeouts && same(wanted, *row.transfer_timeouts)) return true;

    // On refusal the row's record of installed time-outs is left unchanged.
    if (!os::SetCommTimeouts(row.handle.load(), &wanted)) return false;
    // Once a later transfer puts back the half that differed, the set equals the working one again
    // and is forgotten, so later ordinary transfers return at the first test.
    if (same(wanted, working)) {
        row.transfer_timeouts.reset();
    } else {
        row.transfer_timeouts = wanted;
    }
    return true;
}

}  // namespace tarvex
