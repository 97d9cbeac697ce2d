// TIOCGSERIAL/TIOCSSERIAL where the kernel headers have them (Linux on
// every architecture we build for); a stub that asks nothing elsewhere.
#include "low_latency.h"

#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>

#if __has_include(<linux/serial.h>)
#include <linux/serial.h>
#endif

namespace tarvex::posix {

namespace {
// Kept atomic so that a test installing a recorder and an open on another thread reading it never
// race; null stands for the real ioctl.
std::atomic<SerialIoctl> open_ioctl{nullptr};
}  // namespace

void set_open_serial_ioctl(SerialIoctl call) { open_ioctl = call; }
SerialIoctl open_serial_ioctl() { return open_ioctl; }

#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)

namespace {
// Adapts the variadic ioctl(2) to the SerialIoctl pointer type, so a null `call` can fall back to
// it.
int real_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

int retry_on_eintr(SerialIoctl call, int fd, unsigned long request, serial_struct& s) {
    int r = 0;
    do {
        r = call(fd, request, &s);
    } while (r < 0 && errno == EINTR);
    return r;
}
}  // namespace

LowLatency request_low_latency(int fd, SerialIoctl call) {
    if (!call) call = real_ioctl;
    serial_struct settings{};
    // Reading first means the write-back keeps every other field; a pty fails here and reports
    // `refused`.
    if (retry_on_eintr(call, fd, TIOCGSERIAL, settings) != 0) return LowLatency::refused;
    // Nothing is written, so LowLatencyHold keeps no fd and never clears a flag it found on.
    if (settings.flags & ASYNC_LOW_LATENCY) return LowLatency::already;
    settings.flags |= ASYNC_LOW_LATENCY;
    if (retry_on_eintr(call, fd, TIOCSSERIAL, settings) != 0) return LowLatency::refused;
    return LowLatency::requested;
}

LowLatency clear_low_latency(int fd, SerialIoctl call) {
    if (!call) call = real_ioctl;
    serial_struct settings{};
    if (retry_on_eintr(call, fd, TIOCGSERIAL, settings) != 0) return LowLatency::refused;
    // Already off: no TIOCSSERIAL call is made.
    if (!(settings.flags & ASYNC_LOW_LATENCY)) return LowLatency::already;
    settings.flags &= ~ASYNC_LOW_LATENCY;
    if (retry_on_eintr(call, fd, TIOCSSERIAL, settings) != 0) return LowLatency::refused;
    return LowLatency::requested;
}

#else

// Neither stub calls `call`, so a test recorder sees no request here.
LowLatency request_low_latency(int, SerialIoctl) { return LowLatency::unavailable; }
LowLatency clear_low_latency(int, SerialIoctl) { return LowLatency::unavailable; }

#endif

}  // namespace tarvex::posix
