// The port table: one row per port number, all of the library's port state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "comm_api.h"

namespace tarvex {

inline constexpr int kPortCount = 201;  // port numbers 0..200

// The lock of one row. It needs no constructor call, so the table stays
// constant-initialised, all zero at load, on every platform (a std::mutex is
// not, with every threads library). Contention is rare, two threads opening
// or closing one port, so a waiter yields and then naps rather than parks.
class RowLock {
public:
    void lock() noexcept {
        for (int tries = 0; flag_.test_and_set(std::memory_order_acquire); ++tries) {
            if (tries < kYields) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    static constexpr int kYields = 64;
    std::atomic_flag flag_;  // clear when constructed
};

struct PortRow {
    // Open, close, the line configuration, the stored settings and the
    // transfer time-outs change only under this lock, so two threads can
    // neither open one row twice nor release its handle twice. Nothing holds
    // it while a transfer or a wait blocks, so COM_Close from another thread
    // can end one.
    RowLock lock;

    // Read without the lock by IsOpened, GetCommHandle, the queue functions
    // and the transfers.
    std::atomic<bool> opened{false};
    std::atomic<os::Handle> handle{nullptr};

    // The device's held bytes while the port is open (nullptr otherwise, or
    // when the layer holds none), and whether a call is using them now.
    // COM_Read serves a read that they cover, and COM_RxBuffer_Clear
    // purges, without the lock, a lookup or a clock; COM_Close clears
    // `held`, then waits until no such call is left before it closes the
    // handle.
    std::atomic<os::HeldInput*> held{nullptr};
    std::atomic<bool> held_busy{false};

    // Stored settings, applied by each line configuration.
    int baud_rate = 0;
    int data_bits = 0;
    char parity = 0;
    char stop_bits = 0;
    int read_timeout_ms = 0;

    std::atomic<bool> debug{false};

    os::Dcb line_state{};
    os::CommTimeouts saved_timeouts{};
    os::CommTimeouts working_timeouts{};
    os::Overlapped read_record{};
    os::Overlapped write_record{};

    // What the library installed in place of the working time-outs for a
    // transfer whose budget they cannot give (see transfer_budget.h); unset
    // while the working time-outs are in force.
    std::optional<os::CommTimeouts> transfer_timeouts;
};

// Every port's row. Zero-filled at load: every port closed, every setting
// 0, every flag false.
extern constinit std::array<PortRow, kPortCount> port_table;

// The row of a port number, or nullptr for a number outside 0..200: such a
// port does not exist, and every caller treats it like a closed port.
inline PortRow* find_row(int port) {
    if (port < 0 || port >= kPortCount) return nullptr;
    return &port_table[static_cast<std::size_t>(port)];
}

// Stores the five line settings that each line configuration applies. The
// caller holds the row's lock.
void store_settings(PortRow& row, int baud, int data_bits, char parity, char stop_bits, int read_timeout_ms);

// The row's handle while it is open, otherwise nullptr.
os::Handle open_handle(int port);

}  // namespace tarvex
