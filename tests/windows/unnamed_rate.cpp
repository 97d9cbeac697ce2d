// termios2 only: the kernel's header cannot meet the C library's <termios.h>.
#include "unnamed_rate.h"

#include <fcntl.h>
#include <unistd.h>

#if __has_include(<asm/termbits.h>)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace line_scenarios {

// Sets the rate through termios2, then reads the state back; true only when the tty reports BOTHER
// and exactly this output rate.
bool set_unnamed_rate(const std::string& path, std::uint32_t rate) {
#if defined(TCGETS2) && defined(TCSETS2) && defined(BOTHER)
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios2 t{};
    bool ok = ::ioctl(fd, TCGETS2, &t) == 0;
    if (ok) {
        // Clears the output speed bits and the input speed bits shifted by IBSHIFT, so BOTHER
        // alone makes c_ospeed and c_ispeed the rates.
        t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
        t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
        t.c_ispeed = t.c_ospeed = rate;
        termios2 now{};
        // Reading back checks what the tty kept, not only that the set call returned 0.
        ok = ::ioctl(fd, TCSETS2, &t) == 0 && ::ioctl(fd, TCGETS2, &now) == 0 && (now.c_cflag & CBAUD) == BOTHER &&
             now.c_ospeed == rate;
    }
    ::close(fd);
    return ok;
#else
    (void)path;
    (void)rate;
    return false;
#endif
}

}  // namespace line_scenarios
