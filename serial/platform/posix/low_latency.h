// Asking a serial driver to pass received bytes on at once. USB serial
// adapters hold incoming bytes for a latency timer (16 ms by default on
// many), which a request/response protocol pays on every reply; the
// ASYNC_LOW_LATENCY flag asks the driver to push them up immediately.
#pragma once

#include <utility>

namespace tarvex::posix {

enum class LowLatency {
    requested,    // the flag was off and the driver took it
    already,      // the flag was on: nothing written
    refused,      // the device has no serial settings (a pty) or refused the change
    unavailable,  // this build's kernel headers lack the interface
};

// The ioctl the request is made through; null is the real ioctl(2). Tests
// pass one that records the calls and plays a device.
using SerialIoctl = int (*)(int fd, unsigned long request, void* arg);

// Reads the serial settings (TIOCGSERIAL) and, when ASYNC_LOW_LATENCY is
// off, writes them back with it on (TIOCSSERIAL). Never fails the caller:
// the result says what happened.
LowLatency request_low_latency(int fd, SerialIoctl call = nullptr);

// Clears ASYNC_LOW_LATENCY again, keeping every other flag: `requested` when
// the flag was on and the driver took the change, `already` when it was off.
LowLatency clear_low_latency(int fd, SerialIoctl call = nullptr);

// The low-latency request of one open device. The flag belongs to the
// driver, not to the descriptor, and outlives the close system-wide: when
// the request turned it on, the destructor (before the descriptor closes)
// turns it off again. A flag found on is left on.
class LowLatencyHold {
public:
    LowLatencyHold() = default;
    LowLatencyHold(int fd, SerialIoctl call) : call_(call) {
        if (request_low_latency(fd, call) == LowLatency::requested) fd_ = fd;
    }
    LowLatencyHold(LowLatencyHold&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), call_(std::exchange(other.call_, nullptr)) {}
    LowLatencyHold& operator=(LowLatencyHold&& other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(call_, other.call_);
        return *this;
    }
    LowLatencyHold(const LowLatencyHold&) = delete;
    LowLatencyHold& operator=(const LowLatencyHold&) = delete;
    ~LowLatencyHold() {
        if (fd_ >= 0) clear_low_latency(fd_, call_);
    }
    // True when the open turned the flag on, so the close turns it off.
    bool changed() const { return fd_ >= 0; }

private:
    int fd_ = -1;  // set only when the request changed the driver's flag
    SerialIoctl call_ = nullptr;
};

// The ioctl the open of every device asks through (null: the real one). A
// test installs a recorder to see the request made on the open path.
void set_open_serial_ioctl(SerialIoctl call);
SerialIoctl open_serial_ioctl();

}  // namespace tarvex::posix
