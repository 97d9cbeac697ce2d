// The line-state logic both termios interfaces share. The kernel's termios2
// (<asm/termbits.h>) and the C library's classic termios (<termios.h>) name
// the same flags, but the two headers cannot meet in one file: each
// interface's file includes its own, then this header, and instantiates the
// templates below with an adapter:
//
//   struct Io {
//       using State = termios2;                          // or termios
//       static constexpr bool kMayBeMissing = true;      // a failed first read:
//                                                        // interface unavailable
//       static bool get(int fd, State& t);               // errno on failure
//       static bool set(int fd, const State& t);
//       static std::uint32_t rate_of(const State& t);    // 0: unknown
//       static bool put_rate(State& t, std::uint32_t);   // false: not expressible
//   };
//
// Everything here has internal linkage: one copy per interface file.
#pragma once

#if !defined(CSIZE) || !defined(B9600)
#error "include <termios.h> or <asm/termbits.h> before termios_fields.h"
#endif

#include <cerrno>
#include <cstdint>

#include "comm_api.h"
#include "line_state.h"

namespace tarvex::posix {
namespace {

// Repeats a call that a signal interrupted; returns its last result.
template <class Call>
int retry_on_eintr(Call call) {
    int r = call();
    while (r < 0 && errno == EINTR) r = call();
    return r;
}

struct RateCode {
    std::uint32_t rate;
    unsigned code;
};

// Rates with a B<rate> constant of their own: the standard rates.
constexpr RateCode kRateCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
#ifdef B57600
    {57600, B57600},     {115200, B115200},   {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

// The constant of a standard rate, or 0 (B0 means "hang up", never a rate).
constexpr unsigned standard_rate_code(std::uint32_t rate) {
    for (const auto& rc : kRateCodes) {
        if (rc.rate == rate) return rc.code;
    }
    return 0;
}

constexpr std::uint32_t standard_rate(unsigned code) {
    for (const auto& rc : kRateCodes) {
        if (rc.code == code) return rc.rate;
    }
    return 0;
}

// The seam's codes for parity and stop bits are the enumerators' values, so
// the seam's rule of a taken line state (os::line_state_taken) judges a tty
// from the four fields it compares.
static_assert(static_cast<os::Byte>(Parity::none) == os::kNoParity &&
              static_cast<os::Byte>(Parity::odd) == os::kOddParity &&
              static_cast<os::Byte>(Parity::even) == os::kEvenParity &&
              static_cast<os::Byte>(Parity::mark) == os::kMarkParity &&
              static_cast<os::Byte>(Parity::space) == os::kSpaceParity);
static_assert(static_cast<os::Byte>(StopBits::one) == os::kOneStopBit &&
              static_cast<os::Byte>(StopBits::one_and_half) == os::kOne5StopBits &&
              static_cast<os::Byte>(StopBits::two) == os::kTwoStopBits);

os::Dcb compared_fields(const LineState& s) {
    os::Dcb dcb{};
    dcb.BaudRate = s.baud;
    dcb.ByteSize = s.byte_size;
    dcb.Parity = static_cast<os::Byte>(s.parity);
    dcb.StopBits = static_cast<os::Byte>(s.stop_bits);
    return dcb;
}

unsigned size_bits(std::uint8_t byte_size) {
    switch (byte_size) {
        case 5: return CS5;
        case 6: return CS6;
        case 7: return CS7;
        default: return CS8;
    }
}

template <class State>
std::uint8_t byte_size_of(const State& t) {
    switch (t.c_cflag & CSIZE) {
        case CS5: return 5;
        case CS6: return 6;
        case CS7: return 7;
        default: return 8;
    }
}

unsigned parity_bits(Parity p) {
    switch (p) {
        case Parity::none: return 0;
        case Parity::odd: return PARENB | PARODD;
        case Parity::even: return PARENB;
        case Parity::mark: return PARENB | CMSPAR | PARODD;
        case Parity::space: return PARENB | CMSPAR;
    }
    return 0;
}

template <class State>
Parity parity_of(const State& t) {
    if (!(t.c_cflag & PARENB)) return Parity::none;
    const bool odd = t.c_cflag & PARODD;
    if (t.c_cflag & CMSPAR) return odd ? Parity::mark : Parity::space;
    return odd ? Parity::odd : Parity::even;
}

template <class Io>
void decode(const typename Io::State& t, LineState& out) {
    out.baud = Io::rate_of(t);
    out.byte_size = byte_size_of(t);
    out.parity = parity_of(t);
    // The UART sends 1.5 stop bits for "two" at 5 data bits.
    out.stop_bits = !(t.c_cflag & CSTOPB) ? StopBits::one : out.byte_size == 5 ? StopBits::one_and_half : StopBits::two;
    out.check_parity = t.c_iflag & INPCK;
    out.rts_cts = t.c_cflag & CRTSCTS;
    out.xon_xoff_out = t.c_iflag & IXON;
    out.xon_xoff_in = t.c_iflag & IXOFF;
    out.xon_char = static_cast<char>(t.c_cc[VSTART]);
    out.xoff_char = static_cast<char>(t.c_cc[VSTOP]);
}

// The first read tells whether the interface answers this tty at all.
template <class Io>
Access first_get(int fd, typename Io::State& t) {
    return Io::get(fd, t) ? Access::done : Io::kMayBeMissing ? Access::unavailable : Access::failed;
}

template <class Io>
Access make_raw_with(int fd) {
    typename Io::State t{};
    if (const Access a = first_get<Io>(fd, t); a != Access::done) return a;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | IUCLC | IMAXBEL);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return Io::set(fd, t) ? Access::done : Access::failed;
}

template <class Io>
Access read_with(int fd, LineState& out) {
    typename Io::State t{};
    if (const Access a = first_get<Io>(fd, t); a != Access::done) return a;
    decode<Io>(t, out);
    return Access::done;
}

template <class Io>
Access apply_with(int fd, const LineState& wanted) {
    typename Io::State t{};
    if (const Access a = first_get<Io>(fd, t); a != Access::done) return a;
    const typename Io::State previous = t;
    if (!Io::put_rate(t, wanted.baud)) return Access::failed;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= size_bits(wanted.byte_size) | parity_bits(wanted.parity);
    if (wanted.stop_bits != StopBits::one) t.c_cflag |= CSTOPB;
    if (wanted.rts_cts) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~(INPCK | IXON | IXOFF);
    if (wanted.check_parity) t.c_iflag |= INPCK;
    if (wanted.xon_xoff_out) t.c_iflag |= IXON;
    if (wanted.xon_xoff_in) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = static_cast<cc_t>(wanted.xon_char);
    t.c_cc[VSTOP] = static_cast<cc_t>(wanted.xoff_char);
    if (!Io::set(fd, t)) return Access::failed;

    typename Io::State now{};
    bool taken = Io::get(fd, now);
    if (taken) {
        LineState got;
        decode<Io>(now, got);
        taken = os::line_state_taken(compared_fields(wanted), compared_fields(got));
    }
    if (!taken) Io::set(fd, previous);
    return taken ? Access::done : Access::failed;
}

}  // namespace
}  // namespace tarvex::posix
