// Asking a serial driver to pass received bytes on at once. USB serial
// adapters hold incoming bytes for a latency timer (16 ms by default on
// many), which a request/response protocol pays on every reply; the
// ASYNC_LOW_LATENCY flag asks the driver to push them up immediately.
#pragma once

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

// The ioctl the open of every device asks through (null: the real one). A
// test installs a recorder to see the request made on the open path.
void set_open_serial_ioctl(SerialIoctl call);
SerialIoctl open_serial_ioctl();

}  // namespace tarvex::posix
