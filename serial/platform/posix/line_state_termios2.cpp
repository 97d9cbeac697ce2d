// termios2 access. This file includes only the kernel's termios headers:
// they cannot be mixed with the C library's <termios.h>.
#include "line_state.h"

#if __has_include(<asm/termbits.h>)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

#if defined(TCGETS2) && defined(TCSETS2) && defined(BOTHER)

#include "termios_fields.h"

namespace tarvex::posix::termios2 {
namespace {

struct Kernel {
    using State = ::termios2;
    // A kernel without it, or an emulator (qemu-user answers ENOSYS).
    static constexpr bool kMayBeMissing = true;

    static bool get(int fd, State& t) {
        return retry_on_eintr([&] { return ::ioctl(fd, TCGETS2, &t); }) == 0;
    }
    static bool set(int fd, const State& t) {
        return retry_on_eintr([&] { return ::ioctl(fd, TCSETS2, &t); }) == 0;
    }
    static std::uint32_t rate_of(const State& t) {
        const unsigned code = t.c_cflag & CBAUD;
        if (code != BOTHER) {
            if (const std::uint32_t rate = standard_rate(code); rate != 0) return rate;
        }
        return t.c_ospeed;
    }
    // Any rate: one without its own constant goes through BOTHER.
    static bool put_rate(State& t, std::uint32_t rate) {
        const unsigned standard = standard_rate_code(rate);
        t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
        t.c_cflag |= standard != 0 ? standard : BOTHER;  // input rate follows the output rate
        t.c_ispeed = t.c_ospeed = rate;
        return true;
    }
};

}  // namespace

Access make_raw(int fd) { return make_raw_with<Kernel>(fd); }
Access read_line_state(int fd, LineState& out) { return read_with<Kernel>(fd, out); }
Access apply_line_state(int fd, const LineState& wanted) { return apply_with<Kernel>(fd, wanted); }

}  // namespace tarvex::posix::termios2

#else  // no termios2 in this kernel's headers: classic termios does it all

namespace tarvex::posix::termios2 {
Access make_raw(int) { return Access::unavailable; }
Access read_line_state(int, LineState&) { return Access::unavailable; }
Access apply_line_state(int, const LineState&) { return Access::unavailable; }
}  // namespace tarvex::posix::termios2

#endif
