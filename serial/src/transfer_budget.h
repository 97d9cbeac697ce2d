// How long one transfer may take, and the time-outs that give it that long.
//
// A read of n bytes may take 500*n + T ms (T the port's read time-out
// constant) and a write 500*n + 1000 ms. The working time-outs of the line
// configuration give exactly that as long as T >= 0 and the sum stays within
// what the platform can wait (os::kLongestWaitMs). Otherwise the sum is
// computed here in 64 bits, clamped to 0..os::kLongestWaitMs, and installed
// for that transfer alone; the platform never sees a negative or wrapped
// constant. A budget of 0 reads what is waiting and returns at once.
#pragma once

#include <cstdint>

#include "port_table.h"

namespace tarvex {

inline constexpr os::Dword kPerByteTimeoutMs = 500;
inline constexpr os::Dword kWriteTimeoutConstantMs = 1000;
// The largest interval time-out: with non-zero totals the totals alone bound
// a read; with both totals 0 a read returns at once with what is waiting.
inline constexpr os::Dword kReadIntervalNone = 0xFFFFFFFFu;

enum class Transfer { read, write };

// 500*count + constant_ms, clamped to 0..os::kLongestWaitMs.
os::Dword transfer_budget_ms(std::uint32_t count, std::int64_t constant_ms);

// The time-outs each line configuration installs for read time-out constant
// t: interval none, 500 ms a byte and t for reads (t clamped to
// 0..os::kLongestWaitMs), 500 ms a byte and 1000 for writes.
os::CommTimeouts working_timeouts_for(int t);

// Makes the device's time-outs give the next transfer of count bytes its
// budget. Calls nothing when the working time-outs are in force and give it
// (the common case) or when what it needs is installed already. False when
// the device refused the time-outs: the transfer must not run. The caller
// holds the row's lock.
bool install_budget(PortRow& row, Transfer transfer, std::uint32_t count);

}  // namespace tarvex
