// The low-latency request, and its undoing at close, against a recorded
// device: which ioctls they make, with what flags, and that every refusal is
// only reported.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "posix/low_latency.h"

#if __has_include(<linux/serial.h>)
#include <linux/serial.h>
#endif

namespace {

using tarvex::posix::clear_low_latency;
using tarvex::posix::LowLatency;
using tarvex::posix::request_low_latency;
using tarvex::posix::SerialIoctl;

#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)

// One recorded ioctl; request is TIOCGSERIAL or TIOCSSERIAL.
struct Recorded {
    unsigned long request;
    int fd;
    int flags;  // serial_struct.flags passed (SET) or held before the call (GET)
};

// The device the ioctl plays: its flags, which requests fail, EINTRs to
// deliver first.
struct PlayedDevice {
    // flags is what the device holds. get_errno and set_errno make a GET or SET fail with that
    // errno, and zero means success. interrupts is the number of leading calls, of either request,
    // that fail with EINTR.
    int flags = 0;
    int get_errno = 0;
    int set_errno = 0;
    int interrupts = 0;
    std::vector<Recorded> calls{};
};
// played_ioctl takes no context argument, so the device it plays lives in this global. Each test
// assigns it fresh before any call.
PlayedDevice played;

int played_ioctl(int fd, unsigned long request, void* arg) {
    auto& s = *static_cast<serial_struct*>(arg);
    // The call is recorded before any failure, so refused and interrupted calls appear in the
    // request list too.
    played.calls.push_back({request, fd, request == TIOCSSERIAL ? s.flags : played.flags});
    // EINTR comes before the per-request errors, so an interrupted call returns -1 even on a
    // device that would accept it.
    if (played.interrupts > 0) {
        --played.interrupts;
        errno = EINTR;
        return -1;
    }
    const int e = request == TIOCGSERIAL ? played.get_errno : played.set_errno;
    if (e) {
        errno = e;
        return -1;
    }
    if (request == TIOCGSERIAL) {
        // A GET zeroes the whole struct and fills in flags and a baud_base. A SET keeps only the
        // flags, so flags_after shows exactly what was written.
        s = serial_struct{};
        s.flags = played.flags;
        s.baud_base = 1500000;
    } else {
        played.flags = s.flags;
    }
    return 0;
}

// A second flag, set on the device, that every change must leave in place.
constexpr int kOtherFlag = ASYNC_SKIP_TEST;

using LatencyCall = LowLatency (*)(int fd, SerialIoctl call);

struct LatencyCase {
    const char* name;
    LatencyCall call;
    PlayedDevice device;
    LowLatency result;
    std::vector<unsigned long> requests;
    int flags_after;
};

// PrintTo lets gtest name a failing parameter by its case name instead of dumping its bytes.
void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class LowLatencyRequest : public testing::TestWithParam<LatencyCase> {};

TEST_P(LowLatencyRequest, MakesTheExpectedCalls) {
    const auto& c = GetParam();
    played = c.device;
    constexpr int kFd = 17;
    // kFd is arbitrary; each recorded call must carry it unchanged.
    EXPECT_EQ(c.call(kFd, played_ioctl), c.result);
    std::vector<unsigned long> requests;
    for (const auto& call : played.calls) {
        requests.push_back(call.request);
        EXPECT_EQ(call.fd, kFd);
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(played.flags, c.flags_after) << "other flags are kept";
}

// request_low_latency turns the flag on with one GET and one SET, or stops after the GET if the
// flag is already on. A failed GET or SET gives refused, and no SET follows a failed GET. One
// EINTR costs one repeated GET. clear_low_latency removes only ASYNC_LOW_LATENCY; on EIO it writes
// nothing and the flag stays set.
INSTANTIATE_TEST_SUITE_P(Table, LowLatencyRequest,
                         testing::Values(LatencyCase{"OffIsTurnedOn",
                                                     request_low_latency,
                                                     {.flags = kOtherFlag},
                                                     LowLatency::requested,
                                                     {TIOCGSERIAL, TIOCSSERIAL},
                                                     kOtherFlag | ASYNC_LOW_LATENCY},
                                         LatencyCase{"OnIsLeftAlone",
                                                     request_low_latency,
                                                     {.flags = ASYNC_LOW_LATENCY},
                                                     LowLatency::already,
                                                     {TIOCGSERIAL},
                                                     ASYNC_LOW_LATENCY},
                                         // A pty answers ENOTTY: nothing is written.
                                         LatencyCase{"NoSerialSettingsIsRefused",
                                                     request_low_latency,
                                                     {.get_errno = ENOTTY},
                                                     LowLatency::refused,
                                                     {TIOCGSERIAL},
                                                     0},
                                         // An ordinary user may not change some drivers' settings.
                                         LatencyCase{"ChangeRefused",
                                                     request_low_latency,
                                                     {.set_errno = EPERM},
                                                     LowLatency::refused,
                                                     {TIOCGSERIAL, TIOCSSERIAL},
                                                     0},
                                         LatencyCase{"InterruptedCallIsRetried",
                                                     request_low_latency,
                                                     {.interrupts = 1},
                                                     LowLatency::requested,
                                                     {TIOCGSERIAL, TIOCGSERIAL, TIOCSSERIAL},
                                                     ASYNC_LOW_LATENCY},
                                         // The close's undoing: only the one flag goes.
                                         LatencyCase{"ClearTurnsOnlyItOff",
                                                     clear_low_latency,
                                                     {.flags = kOtherFlag | ASYNC_LOW_LATENCY},
                                                     LowLatency::requested,
                                                     {TIOCGSERIAL, TIOCSSERIAL},
                                                     kOtherFlag},
                                         LatencyCase{"ClearLeavesOffAlone",
                                                     clear_low_latency,
                                                     {.flags = kOtherFlag},
                                                     LowLatency::already,
                                                     {TIOCGSERIAL},
                                                     kOtherFlag},
                                         // An unplugged adapter answers EIO: nothing is written.
                                         LatencyCase{"ClearOnAVanishedDevice",
                                                     clear_low_latency,
                                                     {.flags = ASYNC_LOW_LATENCY, .get_errno = EIO},
                                                     LowLatency::refused,
                                                     {TIOCGSERIAL},
                                                     ASYNC_LOW_LATENCY}),
                         [](const auto& info) { return std::string(info.param.name); });

// The hold of one open: the flag goes back off at its end only when the
// request turned it on.
struct HoldCase {
    const char* name;
    int flags_found;
    bool changed;
    int flags_while_held;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class LowLatencyHoldEnd : public testing::TestWithParam<HoldCase> {};

TEST_P(LowLatencyHoldEnd, PutsTheFlagBackAsFound) {
    const auto& c = GetParam();
    // changed() is true only when the hold turned the flag on. A flag that was already on is left
    // on when the hold ends.
    played = PlayedDevice{.flags = c.flags_found};
    {
        tarvex::posix::LowLatencyHold first(5, played_ioctl);
        EXPECT_EQ(first.changed(), c.changed);
        // Moved into the device's member, as the open does: one restore only.
        tarvex::posix::LowLatencyHold held;
        // The move leaves a single owner. When the flag changed, exactly two SETs are expected,
        // one on and one off, so the moved-from hold must not restore it again.
        held = std::move(first);
        EXPECT_EQ(played.flags, c.flags_while_held);
    }
    // Once both holds are out of scope, the flags are exactly as found.
    EXPECT_EQ(played.flags, c.flags_found);
    const std::size_t sets = std::count_if(played.calls.begin(), played.calls.end(),
                                           [](const Recorded& r) { return r.request == TIOCSSERIAL; });
    EXPECT_EQ(sets, c.changed ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, LowLatencyHoldEnd,
                         testing::Values(HoldCase{"TurnedOnIsTurnedOff", kOtherFlag, true,
                                                  kOtherFlag | ASYNC_LOW_LATENCY},
                                         HoldCase{"FoundOnStaysOn", ASYNC_LOW_LATENCY, false, ASYNC_LOW_LATENCY}),
                         [](const auto& info) { return std::string(info.param.name); });

#else

TEST(LowLatencyRequest, UnavailableWithoutTheKernelInterface) {
    // Without the kernel serial interface the request reports unavailable, here with a null ioctl.
    EXPECT_EQ(request_low_latency(0, nullptr), LowLatency::unavailable);
}

#endif

}  // namespace
