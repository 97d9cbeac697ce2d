// Only the kernel's termios headers here: they cannot be mixed with the C
// library's <termios.h>.
#include "driver_readback.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace guest_checks {
namespace {

// A descriptor of our own on the device; root passes its exclusive mode.
class Descriptor {
public:
    // Opens read-write without making the device the controlling terminal, and non-blocking so the
    // open does not wait for carrier; a failed open leaves fd_ negative, which every function
    // below checks before its ioctl.
    explicit Descriptor(const std::string& device) : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Closes only a descriptor that actually opened, so each early return in the functions below
    // still gives the device back.
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Maps the parity bits to the letter DriverLine holds: with PARENB and CMSPAR set, PARODD picks
// mark 'M' and its absence space 'S'; PARENB|PARODD without CMSPAR gives 'O'.
char parity_of(unsigned cflag) {
    if (!(cflag & PARENB)) return 'N';
    if (cflag & CMSPAR) return (cflag & PARODD) ? 'M' : 'S';
    return (cflag & PARODD) ? 'O' : 'E';
}

// Any CSIZE value other than CS5, CS6 or CS7 is reported as 8.
int data_bits_of(unsigned cflag) {
    switch (cflag & CSIZE) {
        case CS5: return 5;
        case CS6: return 6;
        case CS7: return 7;
        default: return 8;
    }
}

}  // namespace

// TCGETS2 gives c_ospeed as a plain number, so 57600 reads back as 57600 rather than a B-code; a
// failed open and a failed ioctl both give nullopt.
std::optional<DriverLine> read_driver_line(const std::string& device) {
    const Descriptor fd(device);
    termios2 t{};
    if (fd.get() < 0 || ::ioctl(fd.get(), TCGETS2, &t) != 0) return std::nullopt;
    return DriverLine{t.c_ospeed, data_bits_of(t.c_cflag), parity_of(t.c_cflag), (t.c_cflag & CSTOPB) ? 2 : 1};
}

// A driver without TIOCGSERIAL fails the ioctl, which is reported as empty rather than as false.
std::optional<bool> read_low_latency(const std::string& device) {
    const Descriptor fd(device);
    serial_struct s{};
    if (fd.get() < 0 || ::ioctl(fd.get(), TIOCGSERIAL, &s) != 0) return std::nullopt;
    return (s.flags & ASYNC_LOW_LATENCY) != 0;
}

// Fetches the whole serial_struct first, so TIOCSSERIAL writes every other field back as the
// driver had it and only the one flag changes.
bool write_low_latency(const std::string& device, bool on) {
    const Descriptor fd(device);
    serial_struct s{};
    if (fd.get() < 0 || ::ioctl(fd.get(), TIOCGSERIAL, &s) != 0) return false;
    if (on) {
        s.flags |= ASYNC_LOW_LATENCY;
    } else {
        s.flags &= ~ASYNC_LOW_LATENCY;
    }
    return ::ioctl(fd.get(), TIOCSSERIAL, &s) == 0;
}

// Resolves links such as by-id names to the real node, whose file name (for example ttyUSB0) is
// the directory under /sys/class/tty; a missing file or non-numeric content gives empty.
std::optional<int> read_latency_timer(const std::string& device) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(device, error);
    if (error) return std::nullopt;
    std::ifstream in("/sys/class/tty/" + real.filename().string() + "/device/latency_timer");
    int ms = 0;
    if (!(in >> ms)) return std::nullopt;
    return ms;
}

}  // namespace guest_checks
