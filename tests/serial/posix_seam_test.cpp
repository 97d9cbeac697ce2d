// The POSIX tty layer through the seam, on pseudo-terminals: device names,
// exclusive open, raw bytes, line states the tty takes or refuses, time-outs,
// hangups, and handles.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#if __has_include(<linux/serial.h>)
#include <linux/serial.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm_api.h"
#include "posix/device_name.h"
#include "posix/line_state.h"
#include "posix/low_latency.h"
#include "pty_pair.h"

namespace {

namespace os = tarvex::os;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing_support::map_port;
using testing_support::PtyPair;
using testing_support::unmap_port;
using Bytes = std::vector<std::uint8_t>;

// Used as the first time-out field in every set_timeouts call below; the second and third fields
// then give the read budget as multiplier times count plus constant, and the fifth the write
// budget, as the tests' own arithmetic shows.
constexpr os::Dword kMaxDword = 0xFFFFFFFFu;
// Generous: a loaded 2-core machine may be late, never early.
constexpr milliseconds kLateMargin{400};

// Whole milliseconds since a steady_clock point, truncated, so a wall-clock change during a test
// cannot make an elapsed time negative or jump.
long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// ---- Device names ---------------------------------------------------------------

struct NameCase {
    const char* name;
    const char* device;
    // Set with setenv before resolving and removed right after, so one case's variable never leaks
    // into the next.
    const char* variable;  // TARVEX_COM<n>, or null to leave it unset
    // Passed to setenv as given; the empty string in EmptyVariableIsUnset is expected to be
    // treated as if the variable were absent.
    const char* value;
    const char* expected;  // null: names no device
};

class DeviceName : public testing::TestWithParam<NameCase> {};

// Each row resolves one device string, optionally with one TARVEX_COM variable set around the
// call, and checks either the exact path or that nothing is named.
TEST_P(DeviceName, Resolves) {
    const auto& c = GetParam();
    // Clears any mapping for every port number the table uses, so a mapping left by another test
    // cannot change the default result.
    for (int n : {0, 1, 3, 5, 7, 12}) unmap_port(n);
    if (c.variable) setenv(c.variable, c.value, 1);
    const auto got = tarvex::posix::resolve_device(c.device);
    if (c.variable) unsetenv(c.variable);
    if (c.expected) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.expected);
    } else {
        // gtest evaluates the streamed message only when the expectation fails, which is when got
        // holds a value, so the dereference prints the unexpected path.
        EXPECT_FALSE(got.has_value()) << *got;
    }
}

// Without a variable, COM<n> maps to /dev/ttyS<n-1>: COM3 gives ttyS2, COM12 gives ttyS11; COM0
// has no default and needs its variable; leading zeros, signs, trailing text, other device names
// and plain paths name nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceName,
    testing::Values(NameCase{"VariableWins", "\\\\?\\COM3", "TARVEX_COM3", "/dev/ttyUSB0", "/dev/ttyUSB0"},
                    NameCase{"DefaultIsTtySMinusOne", "\\\\?\\COM3", nullptr, nullptr, "/dev/ttyS2"},
                    NameCase{"Com1IsTtyS0", "\\\\?\\COM1", nullptr, nullptr, "/dev/ttyS0"},
                    NameCase{"TwoDigits", "\\\\?\\COM12", nullptr, nullptr, "/dev/ttyS11"},
                    NameCase{"Com0WithoutVariableIsNothing", "\\\\?\\COM0", nullptr, nullptr, nullptr},
                    NameCase{"Com0WithVariable", "\\\\?\\COM0", "TARVEX_COM0", "/dev/pts/9", "/dev/pts/9"},
                    NameCase{"EmptyVariableIsUnset", "\\\\?\\COM5", "TARVEX_COM5", "", "/dev/ttyS4"},
                    NameCase{"OtherVariableIgnored", "\\\\?\\COM1", "TARVEX_COM12", "/dev/x", "/dev/ttyS0"},
                    NameCase{"DotPrefix", "\\\\.\\COM7", nullptr, nullptr, "/dev/ttyS6"},
                    NameCase{"PlainLowercase", "com7", nullptr, nullptr, "/dev/ttyS6"},
                    NameCase{"LeadingZeroIsNothing", "\\\\?\\COM012", nullptr, nullptr, nullptr},
                    NameCase{"NoNumberIsNothing", "\\\\?\\COM", nullptr, nullptr, nullptr},
                    NameCase{"SignIsNothing", "\\\\?\\COM-1", nullptr, nullptr, nullptr},
                    NameCase{"OtherDeviceIsNothing", "\\\\?\\LPT1", nullptr, nullptr, nullptr},
                    NameCase{"TrailingTextIsNothing", "\\\\?\\COM3x", nullptr, nullptr, nullptr},
                    NameCase{"PathIsNothing", "/dev/ttyS0", nullptr, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A pty opened through the seam ------------------------------------------------

class PosixSeam : public testing::Test {
protected:
    // A port number the DeviceName table never touches, so these tests cannot collide with its
    // mappings.
    static constexpr int kCom = 41;
    static constexpr const char* kName = "\\\\?\\COM41";

    // Maps COM41 to this fixture's pty slave and opens it; a fatal failure here makes gtest skip
    // the test body while TearDown still runs.
    void SetUp() override {
        map_port(kCom, pty_.slave_path());
        h_ = open_device();
        ASSERT_NE(h_, os::kInvalidHandle);
    }
    // Closes only a live handle, since some tests close h_ themselves and reset it to
    // kInvalidHandle before returning.
    void TearDown() override {
        if (h_ != os::kInvalidHandle) os::CloseHandle(h_);
        unmap_port(kCom);
    }

    // Share mode 0 and open-existing, the form every open in these tests uses, so the seam's
    // exclusive-open behaviour is always what is exercised.
    static os::Handle open_device() {
        return os::CreateFileA(kName, os::kGenericRead | os::kGenericWrite, 0, nullptr, os::kOpenExisting,
                               os::kFileAttributeNormal, nullptr);
    }

    // The ASSERT only leaves this helper on failure; the calling test records the failure but
    // continues.
    void set_timeouts(os::CommTimeouts t) { ASSERT_TRUE(os::SetCommTimeouts(h_, &t)); }

    // Returns a zeroed Dcb if GetCommState fails, after recording a non-fatal failure, so callers
    // still get a value to compare.
    os::Dcb state() {
        os::Dcb dcb{};
        EXPECT_TRUE(os::GetCommState(h_, &dcb));
        return dcb;
    }

    // pty delivery is asynchronous: wait until the receive queue holds n.
    bool wait_in_queue(os::Dword n) {
        // Polls every 2 ms for up to 2 s; the count must equal n exactly, so if more than n bytes
        // are queued this waits the full 2 s and returns false.
        const auto until = Clock::now() + milliseconds(2000);
        while (Clock::now() < until) {
            os::ComStat stat{};
            os::Dword errors = 0;
            // ClearCommError is used only for its ComStat; the error word is read into a local and
            // discarded.
            if (os::ClearCommError(h_, &errors, &stat) && stat.cbInQue == n) return true;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return false;
    }

    PtyPair pty_;
    os::Handle h_ = os::kInvalidHandle;
};

// The seam holds the device two ways, by refusing a second seam open and by an exclusive flock,
// and closing must drop both.
TEST_F(PosixSeam, SecondOpenIsRefusedUntilTheFirstCloses) {
    EXPECT_EQ(open_device(), os::kInvalidHandle);
    // Root passes TIOCEXCL; the lock still holds the device.
    const int fd = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // Without root the plain open is refused by the exclusive mode and the flock check is skipped;
    // with root it opens, and the non-blocking flock must still fail.
    if (fd >= 0) {
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
    }
    ASSERT_TRUE(os::CloseHandle(h_));
    // Reassigning h_ lets TearDown close the reopened handle.
    h_ = open_device();
    EXPECT_NE(h_, os::kInvalidHandle) << "closing released the lock and the exclusive mode";
}

// /dev/null exists but is not a tty, /nonexistent/tty does not exist: both must give
// kInvalidHandle, and port 42 is unmapped again afterwards.
TEST_F(PosixSeam, OpenRefusesWhatIsNotATtyOrNotThere) {
    map_port(kCom + 1, "/dev/null");
    EXPECT_EQ(os::CreateFileA("\\\\?\\COM42", os::kGenericRead | os::kGenericWrite, 0, nullptr, os::kOpenExisting,
                              os::kFileAttributeNormal, nullptr),
              os::kInvalidHandle);
    map_port(kCom + 1, "/nonexistent/tty");
    EXPECT_EQ(os::CreateFileA("\\\\?\\COM42", os::kGenericRead | os::kGenericWrite, 0, nullptr, os::kOpenExisting,
                              os::kFileAttributeNormal, nullptr),
              os::kInvalidHandle);
    unmap_port(kCom + 1);
}

// Fills bytes 0 to 255 once each, so any byte the tty layer translates, drops or swallows as a
// control character shows up as a mismatch.
TEST_F(PosixSeam, EveryByteValuePassesBothWays) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    // Read budget is 500 * 256 + 1000 = 129000 ms, so the read must end because all 256 bytes
    // arrived, not because time ran out.
    set_timeouts({kMaxDword, 500, 1000, 500, 1000});

    pty_.write_master(all);
    Bytes got(256);
    os::Dword n = 0;
    ASSERT_TRUE(os::ReadFile(h_, got.data(), 256, &n, nullptr));
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(got, all);

    ASSERT_TRUE(os::WriteFile(h_, all.data(), 256, &n, nullptr));
    EXPECT_EQ(n, 256u);
    // Reads back on the master side with its own 2 s limit, checking the outgoing direction
    // carries every value unchanged too.
    EXPECT_EQ(pty_.read_master(256, milliseconds(2000)), all);
}

// ---- Line states -----------------------------------------------------------------

struct RateCase {
    os::Dword rate;
    bool standard;  // a termios B<rate> constant exists
};

// gtest calls this to print a parameter in test names and failure messages, e.g. "14400 (other)".
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate << (c.standard ? " (standard)" : " (other)"); }

class BaudRate : public PosixSeam, public testing::WithParamInterface<RateCase> {
protected:
    // Whether the kernel's termios2 answers this pty (an emulator such as
    // qemu-user does not: the layer then uses classic termios). Asked on the
    // master side: the slave is held in exclusive mode, which refuses a
    // second open to everyone but root.
    bool termios2_here() const {
        // Only the return code matters; the line state read into probe is discarded.
        tarvex::posix::LineState probe;
        // Any answer other than Access::unavailable counts as termios2 being present.
        return tarvex::posix::termios2::read_line_state(pty_.master_fd(), probe) != tarvex::posix::Access::unavailable;
    }
};

// Every rate through termios2; without it the standard ones, and any other
// is refused with the device left at its rate.
TEST_P(BaudRate, IsTakenAndReportedBackOrRefusedWhole) {
    // Each rate is tried from a known 19200, so a refused rate can be seen in the read-back as the
    // device staying at 19200.
    const auto& c = GetParam();
    os::Dcb dcb = state();
    dcb.BaudRate = 19200;
    ASSERT_TRUE(os::SetCommState(h_, &dcb));
    dcb.BaudRate = c.rate;
    // Standard rates are always expected to be accepted; a non-standard one such as 14400 only
    // when termios2 answers.
    const bool taken = c.standard || termios2_here();
    // SetCommState returns a nonzero value on success, so comparing with 0 turns it into a bool
    // for the check.
    EXPECT_EQ(os::SetCommState(h_, &dcb) != 0, taken);
    EXPECT_EQ(state().BaudRate, taken ? c.rate : 19200u);
}

// Rates marked false, 14400, 56000 and 256000, have no termios B constant and exercise the
// termios2-or-refuse path.
INSTANTIATE_TEST_SUITE_P(EveryMappedRate, BaudRate,
                         testing::Values(RateCase{110, true}, RateCase{300, true}, RateCase{600, true},
                                         RateCase{1200, true}, RateCase{2400, true}, RateCase{4800, true},
                                         RateCase{9600, true}, RateCase{14400, false}, RateCase{19200, true},
                                         RateCase{38400, true}, RateCase{56000, false}, RateCase{57600, true},
                                         RateCase{115200, true}, RateCase{256000, false}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

// Unlike data bits and parity, the stop-bit setting is kept by a pty, so both values must read
// back as set.
TEST_F(PosixSeam, TwoStopBitsAreTakenOnAPty) {
    os::Dcb dcb = state();
    dcb.StopBits = os::kTwoStopBits;
    ASSERT_TRUE(os::SetCommState(h_, &dcb));
    EXPECT_EQ(state().StopBits, os::kTwoStopBits);
    dcb.StopBits = os::kOneStopBit;
    ASSERT_TRUE(os::SetCommState(h_, &dcb));
    EXPECT_EQ(state().StopBits, os::kOneStopBit);
}

// Describes the state every freshly opened handle reports, before any SetCommState call.
TEST_F(PosixSeam, ReportedStateIsRawEightBitsNoFlowControl) {
    const os::Dcb dcb = state();
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, os::kNoParity);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
}

struct RefusedCase {
    const char* name;
    os::Byte byte_size;
    os::Byte parity;
    os::Byte stop_bits;
    os::Dword baud;
};

class RefusedState : public PosixSeam, public testing::WithParamInterface<RefusedCase> {};

// Starts from a known 19200, 8-N-1 state, then changes four fields at once; the refusal must leave
// all of them as they were, not half applied.
TEST_P(RefusedState, IsRefusedAndTheDeviceKeepsItsState) {
    const auto& c = GetParam();
    os::Dcb before = state();
    before.BaudRate = 19200;
    ASSERT_TRUE(os::SetCommState(h_, &before));
    os::Dcb dcb = before;
    dcb.ByteSize = c.byte_size;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stop_bits;
    dcb.BaudRate = c.baud;
    EXPECT_FALSE(os::SetCommState(h_, &dcb));
    const os::Dcb after = state();
    EXPECT_EQ(after.BaudRate, 19200u);
    EXPECT_EQ(after.ByteSize, 8);
    EXPECT_EQ(after.Parity, os::kNoParity);
    EXPECT_EQ(after.StopBits, os::kOneStopBit);
}

// The first eight rows are states the layer rejects outright; the last three are valid in general
// but refused because a pty cannot keep them.
INSTANTIATE_TEST_SUITE_P(Table, RefusedState,
                         testing::Values(RefusedCase{"ByteSizeZero", 0, os::kNoParity, os::kOneStopBit, 9600},
                                         RefusedCase{"ByteSizeFour", 4, os::kNoParity, os::kOneStopBit, 9600},
                                         RefusedCase{"ByteSizeNine", 9, os::kNoParity, os::kOneStopBit, 9600},
                                         RefusedCase{"OneAndHalfStopWithEightBits", 8, os::kNoParity, os::kOne5StopBits,
                                                     9600},
                                         RefusedCase{"TwoStopWithFiveBits", 5, os::kNoParity, os::kTwoStopBits, 9600},
                                         RefusedCase{"UnknownStopBits", 8, os::kNoParity, 3, 9600},
                                         RefusedCase{"UnknownParity", 8, 5, os::kOneStopBit, 9600},
                                         RefusedCase{"RateZero", 8, os::kNoParity, os::kOneStopBit, 0},
                                         // A pty forces 8 data bits and no parity: what it cannot keep is refused.
                                         RefusedCase{"SevenBitsOnPty", 7, os::kNoParity, os::kOneStopBit, 9600},
                                         RefusedCase{"EvenParityOnPty", 8, os::kEvenParity, os::kOneStopBit, 9600},
                                         RefusedCase{"MarkParityOnPty", 8, os::kMarkParity, os::kOneStopBit, 9600}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Time-outs, queues, hangups ------------------------------------------------------

TEST_F(PosixSeam, ReadReturnsAsSoonAsAllBytesArrive) {
    // Read budget is 500 * 3 + 5000 = 6500 ms, far above the expected time.
    set_timeouts({kMaxDword, 500, 5000, 500, 1000});
    // Delivers the three bytes in two writes about 50 ms apart, so the read must gather across
    // separate arrivals and end once the count is reached.
    auto writer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(milliseconds(50));
        pty_.write_master(Bytes{1, 2});
        std::this_thread::sleep_for(milliseconds(50));
        pty_.write_master(Bytes{3});
    });
    Bytes got(3);
    os::Dword n = 0;
    const auto start = Clock::now();
    ASSERT_TRUE(os::ReadFile(h_, got.data(), 3, &n, nullptr));
    // 3000 ms is well under the 6500 ms budget, so passing shows the read ended on the count, not
    // the time-out.
    EXPECT_LT(elapsed_ms(start), 3000);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(got, (Bytes{1, 2, 3}));
}

TEST_F(PosixSeam, ReadTimeOutIsMultiplierTimesCountPlusConstant) {
    // Multiplier 100 and constant 150: a 3-byte read may wait 100 * 3 + 150 = 450 ms; with one
    // byte sent it must take 450 to 850 ms and return true.
    set_timeouts({kMaxDword, 100, 150, 500, 1000});
    pty_.write_master(Bytes{7});
    Bytes got(3, 0);
    os::Dword n = 0;
    const auto start = Clock::now();
    ASSERT_TRUE(os::ReadFile(h_, got.data(), 3, &n, nullptr)) << "a time-out is not an error";
    const auto took = elapsed_ms(start);
    EXPECT_GE(took, 100 * 3 + 150);
    EXPECT_LT(took, 100 * 3 + 150 + kLateMargin.count());
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(got[0], 7);
}

TEST_F(PosixSeam, ImmediateReadTimeoutsReturnWhatIsWaiting) {
    // All-zero read multiplier and constant with nothing waiting: ReadFile must return true at
    // once with n set to 0, overwriting the 99 placed there.
    set_timeouts({kMaxDword, 0, 0, 0, 0});
    Bytes got(4);
    os::Dword n = 99;
    const auto start = Clock::now();
    ASSERT_TRUE(os::ReadFile(h_, got.data(), 4, &n, nullptr));
    EXPECT_LT(elapsed_ms(start), 200);
    EXPECT_EQ(n, 0u);
}

TEST_F(PosixSeam, WriteTimesOutWhenNobodyReads) {
    // Write multiplier 0 and constant 200, so the 1 MiB write may take 200 ms however long it is.
    set_timeouts({kMaxDword, 500, 0, 0, 200});
    // 1 MiB is more than the pty will hold while nobody reads the master, so the write is bound to
    // stall.
    Bytes big(1 << 20, 0x55);
    os::Dword n = 0;
    const auto start = Clock::now();
    // A timed-out write still returns true; only n, below the full size, shows that it stopped
    // short.
    ASSERT_TRUE(os::WriteFile(h_, big.data(), static_cast<os::Dword>(big.size()), &n, nullptr));
    const auto took = elapsed_ms(start);
    EXPECT_GE(took, 200);
    EXPECT_LT(took, 200 + kLateMargin.count());
    EXPECT_LT(n, big.size());
}

TEST_F(PosixSeam, HangupFailsAPendingReadAtOnce) {
    // Read budget is 500 * 1 + 10000 = 10500 ms, the 10.5 s the message refers to.
    set_timeouts({kMaxDword, 500, 10000, 500, 1000});
    auto unplug = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(milliseconds(100));
        pty_.hang_up();
    });
    unsigned char b = 0;
    os::Dword n = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(os::ReadFile(h_, &b, 1, &n, nullptr));
    EXPECT_LT(elapsed_ms(start), 2000) << "not spinning until the 10.5 s time-out";
    // Ensures the hangup has happened before the follow-up wait is tried.
    unplug.get();
    os::Dword mask = 0;
    // Setting the mask still succeeds after the hangup; only the wait reports the lost line.
    ASSERT_TRUE(os::SetCommMask(h_, os::kEvRxChar));
    EXPECT_FALSE(os::WaitCommEvent(h_, &mask, nullptr)) << "a wait after the hangup fails too";
}

// The wait blocks the test thread while a second thread hangs up 100 ms later; the hangup must end
// the wait with failure.
TEST_F(PosixSeam, HangupFailsAPendingWait) {
    ASSERT_TRUE(os::SetCommMask(h_, os::kEvRxChar));
    auto unplug = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(milliseconds(100));
        pty_.hang_up();
    });
    os::Dword mask = 0;
    EXPECT_FALSE(os::WaitCommEvent(h_, &mask, nullptr));
    unplug.get();
}

TEST_F(PosixSeam, CloseHandleReleasesAPendingWait) {
    ASSERT_TRUE(os::SetCommMask(h_, os::kEvRxChar));
    // Captures the handle by value because h_ is reset to kInvalidHandle below while the waiter
    // still runs.
    auto waiter = std::async(std::launch::async, [h = h_] {
        os::Dword mask = 0;
        return os::WaitCommEvent(h, &mask, nullptr);
    });
    // Gives the waiter time to block inside WaitCommEvent before the handle is closed.
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(os::CloseHandle(h_));
    h_ = os::kInvalidHandle;
    // Closing from another thread must wake the wait within 2 s, and the woken wait reports
    // failure.
    ASSERT_EQ(waiter.wait_for(milliseconds(2000)), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    // Reopening succeeds only if the woken wait no longer holds the device.
    h_ = open_device();
    EXPECT_NE(h_, os::kInvalidHandle) << "the woken wait let go of the device";
}

TEST_F(PosixSeam, WaitNeedsTheMaskAndEndsOnAByte) {
    os::Dword mask = 0;
    // A zero mask makes the wait fail at once rather than block forever.
    ASSERT_TRUE(os::SetCommMask(h_, 0));
    EXPECT_FALSE(os::WaitCommEvent(h_, &mask, nullptr)) << "no event could ever end it";
    ASSERT_TRUE(os::SetCommMask(h_, os::kEvRxChar));
    pty_.write_master(Bytes{0x42});
    // With the mask set, the byte already sent ends the wait, which reports exactly kEvRxChar.
    EXPECT_TRUE(os::WaitCommEvent(h_, &mask, nullptr));
    EXPECT_EQ(mask, os::kEvRxChar);
}

TEST_F(PosixSeam, QueueCountsAndPurges) {
    pty_.write_master(Bytes{1, 2, 3});
    ASSERT_TRUE(wait_in_queue(3));
    os::ComStat stat{};
    // Preset to 7 so the check shows ClearCommError overwrites the error word with 0.
    os::Dword errors = 7;
    ASSERT_TRUE(os::ClearCommError(h_, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(stat.cbOutQue, 0u) << "a pty never holds output";
    EXPECT_TRUE(os::PurgeComm(h_, os::kPurgeRxClear));
    EXPECT_TRUE(wait_in_queue(0));
    EXPECT_TRUE(os::PurgeComm(h_, os::kPurgeTxClear));
    // 0x000F is expected to be accepted and 0x0010 refused as containing flags the seam does not
    // know.
    EXPECT_TRUE(os::PurgeComm(h_, 0x000F));
    EXPECT_FALSE(os::PurgeComm(h_, 0x0010)) << "unknown flags";
}

// Events and devices share one handle space: an event is a distinct handle, cannot be closed
// twice, and is rejected by device calls.
TEST_F(PosixSeam, EventsAreHandlesAndHandlesAreNotReused) {
    os::Handle e = os::CreateEventA(nullptr, 1, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e, h_);
    EXPECT_TRUE(os::CloseHandle(e));
    EXPECT_FALSE(os::CloseHandle(e)) << "already released";
    EXPECT_FALSE(os::SetCommMask(e, os::kEvRxChar)) << "an event is not a device";
    ASSERT_TRUE(os::CloseHandle(h_));
    os::Dcb dcb{};
    // After its close the old handle value must reach nothing, even though it is still held in h_.
    EXPECT_FALSE(os::GetCommState(h_, &dcb)) << "a closed handle reaches nothing";
    const os::Handle old = h_;
    h_ = open_device();
    // The reopened device gets a new value, so a stale copy of a closed handle cannot reach the
    // new device.
    EXPECT_NE(h_, old);
    // Null and kInvalidHandle are both rejected by CloseHandle.
    EXPECT_FALSE(os::CloseHandle(nullptr));
    EXPECT_FALSE(os::CloseHandle(os::kInvalidHandle));
}

}  // namespace

// ---- Bytes read ahead of one-byte reads ------------------------------------------------

namespace {

// What the device is asked after a one-byte read took the first of the
// bytes that arrived together; the rest now waits in the device's buffer.
enum class After { count, purge, wait, read_rest, read_past, hang_up };

// A name for the test and the action taken once one byte of the six has been read.
struct AheadCase {
    const char* name;
    After then;
};

// Prints the case name in test names and failure messages.
void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }

class ReadAheadOnPty : public PosixSeam, public testing::WithParamInterface<AheadCase> {
protected:
    // Six bytes are written together; after the first one-byte read five remain, some possibly
    // already pulled into the layer's buffer.
    static constexpr os::Dword kArrived = 6;

    // The receive count through ClearCommError; 0 if that call fails, since stat starts zeroed.
    os::Dword in_queue() {
        os::ComStat stat{};
        os::Dword errors = 0;
        EXPECT_TRUE(os::ClearCommError(h_, &errors, &stat));
        return stat.cbInQue;
    }
};

TEST_P(ReadAheadOnPty, BufferedBytesStayReceived) {
    // Multiplier 100 and constant 150, the same budget rule
    // ReadTimeOutIsMultiplierTimesCountPlusConstant checks, so read_past can show buffering leaves
    // it unchanged.
    set_timeouts({kMaxDword, 100, 150, 500, 1000});
    pty_.write_master(Bytes{10, 11, 12, 13, 14, 15});
    // Waits for all six to be queued before reading, so the one-byte read finds them together.
    ASSERT_TRUE(wait_in_queue(kArrived));
    unsigned char first = 0;
    os::Dword n = 0;
    ASSERT_TRUE(os::ReadFile(h_, &first, 1, &n, nullptr));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(first, 10);
    // kArrived - 1 is 5: the count must include bytes the layer read ahead as well as those still
    // in the kernel.
    EXPECT_EQ(in_queue(), kArrived - 1) << "buffered and kernel-queued bytes together";

    Bytes rest(kArrived - 1, 0);
    switch (GetParam().then) {
        case After::count: EXPECT_EQ(in_queue(), kArrived - 1) << "counting takes nothing"; break;
        case After::purge: {
            ASSERT_TRUE(os::PurgeComm(h_, os::kPurgeRxClear));
            EXPECT_EQ(in_queue(), 0u);
            // All-zero read time-outs make the next read return at once, so it shows nothing waits
            // rather than timing out.
            set_timeouts({kMaxDword, 0, 0, 0, 0});
            ASSERT_TRUE(os::ReadFile(h_, rest.data(), 1, &n, nullptr));
            EXPECT_EQ(n, 0u) << "the purged bytes never come back";
            // A byte sent after the purge must still be delivered, so the purge only discards what
            // was already there.
            pty_.write_master(Bytes{99});
            ASSERT_TRUE(wait_in_queue(1));
            ASSERT_TRUE(os::ReadFile(h_, rest.data(), 1, &n, nullptr));
            EXPECT_EQ(n, 1u);
            EXPECT_EQ(rest[0], 99);
            break;
        }
        case After::wait: {
            ASSERT_TRUE(os::SetCommMask(h_, os::kEvRxChar));
            // Runs the wait on another thread so a wait that wrongly blocks is caught by the 2 s
            // limit instead of hanging the test.
            auto waiter = std::async(std::launch::async, [h = h_] {
                os::Dword mask = 0;
                return os::WaitCommEvent(h, &mask, nullptr) && mask == os::kEvRxChar;
            });
            ASSERT_EQ(waiter.wait_for(milliseconds(2000)), std::future_status::ready)
                << "a buffered byte ends the wait at once";
            EXPECT_TRUE(waiter.get());
            break;
        }
        case After::read_rest:
            // Five separate one-byte reads must return the remaining bytes in arrival order, 11 to
            // 15.
            for (auto& b : rest) {
                ASSERT_TRUE(os::ReadFile(h_, &b, 1, &n, nullptr));
                ASSERT_EQ(n, 1u);
            }
            EXPECT_EQ(rest, (Bytes{11, 12, 13, 14, 15}));
            EXPECT_EQ(in_queue(), 0u);
            break;
        case After::read_past: {
            // The buffered bytes come at once, the missing one runs the
            // whole time-out out: never early.
            Bytes more(kArrived, 0);
            const auto start = Clock::now();
            ASSERT_TRUE(os::ReadFile(h_, more.data(), kArrived, &n, nullptr));
            const auto took = elapsed_ms(start);
            // Asking for six with five available: budget 100 * 6 + 150 = 750 ms, so the read must
            // take 750 to 1150 ms and return n = 5.
            EXPECT_GE(took, 100 * kArrived + 150);
            EXPECT_LT(took, 100 * kArrived + 150 + kLateMargin.count());
            EXPECT_EQ(n, kArrived - 1);
            // The sixth slot stays 0 because nothing arrived for it.
            EXPECT_EQ(more, (Bytes{11, 12, 13, 14, 15, 0}));
            break;
        }
        case After::hang_up:
            // The hangup comes after the bytes were already read ahead, so they must outlive it.
            pty_.hang_up();
            ASSERT_TRUE(os::ReadFile(h_, rest.data(), kArrived - 1, &n, nullptr))
                << "what arrived before the hangup is still delivered";
            EXPECT_EQ(n, kArrived - 1);
            // Only once they are read does the next read fail.
            EXPECT_FALSE(os::ReadFile(h_, rest.data(), 1, &n, nullptr)) << "then the hangup";
            break;
    }
}

// One row per After value.
INSTANTIATE_TEST_SUITE_P(Table, ReadAheadOnPty,
                         testing::Values(AheadCase{"CountedWithoutTaking", After::count},
                                         AheadCase{"PurgeDropsThem", After::purge},
                                         AheadCase{"WaitEndsAtOnce", After::wait},
                                         AheadCase{"FollowInOrder", After::read_rest},
                                         AheadCase{"TimeOutRulesUnchanged", After::read_past},
                                         AheadCase{"DeliveredAfterAHangup", After::hang_up}),
                         [](const auto& info) { return std::string(info.param.name); });

// 3000 bytes of i * 7 truncated to a byte, e.g. i = 37 gives 259 and so 3; 7 is odd, so each run
// of 256 consecutive bytes holds all values, and a lost or swapped byte shows.
TEST_F(PosixSeam, ReadLargerThanTheBufferKeepsEveryByteInOrder) {
    // Read budget is 10 * size + 2000 ms, e.g. 10 * 1694 + 2000 = 18940 ms for the last read.
    set_timeouts({kMaxDword, 10, 2000, 500, 1000});
    Bytes sent(3000);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
    // Writes concurrently so reads run while the pty is still delivering.
    auto writer = std::async(std::launch::async, [&] { pty_.write_master(sent); });
    Bytes got;
    // Mixed sizes: one-byte reads, small ones, and ones larger than the buffer.
    for (os::Dword size : {1u, 3u, 1000u, 1u, 300u, 1u, 1694u}) {
        Bytes part(size);
        os::Dword n = 0;
        ASSERT_TRUE(os::ReadFile(h_, part.data(), size, &n, nullptr));
        ASSERT_EQ(n, size);
        got.insert(got.end(), part.begin(), part.end());
    }
    writer.get();
    EXPECT_EQ(got, sent);
}

#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)
// Every open asks the device for low latency, on the descriptor it keeps,
// and the close puts the flag back as the open found it (it is the driver's,
// system-wide): an adapter (played here on a pty's descriptor) is switched
// and switched back, one already low stays low, a pty that refuses still
// opens.
struct OpenRequestCase {
    // A case name for test names and messages.
    const char* name;
    // False makes the played adapter answer every request with ENOTTY.
    bool device_has_settings;
    // The driver flags the played adapter reports at open and that must be there again after
    // close.
    int flags_found;
    // The exact request sequence expected during the open, in order.
    std::vector<unsigned long> open_requests;
    // The exact request sequence expected during the close, in order.
    std::vector<unsigned long> close_requests;
};

// Prints the case name in test names and failure messages.
void PrintTo(const OpenRequestCase& c, std::ostream* os) { *os << c.name; }

// An unrelated serial flag, set in one case to check the restore at close keeps other bits rather
// than writing a fixed value.
constexpr int kOtherSerialFlag = ASYNC_SKIP_TEST;

// The state of the adapter the hook plays; global because the hook is a plain function and gets no
// context.
struct PlayedAdapter {
    bool has_settings = true;
    int flags = 0;
    // Each entry pairs whether the descriptor was a tty with the request, so the test can check
    // the request went to the opened device.
    std::vector<std::pair<bool, unsigned long>> calls;  // on a tty, which request
};
// Reset at the start of each LowLatencyAtOpen case so calls and flags from one case do not carry
// over.
PlayedAdapter adapter;

// Records every request, then either refuses with ENOTTY or answers TIOCGSERIAL from the stored
// flags and stores what TIOCSSERIAL writes.
int adapter_ioctl(int fd, unsigned long request, void* arg) {
    adapter.calls.emplace_back(::isatty(fd) != 0, request);
    if (!adapter.has_settings) {
        errno = ENOTTY;
        return -1;
    }
    // Only the flags field of the serial_struct is read or written.
    auto& settings = *static_cast<serial_struct*>(arg);
    if (request == TIOCGSERIAL) settings.flags = adapter.flags;
    if (request == TIOCSSERIAL) adapter.flags = settings.flags;
    return 0;
}

class LowLatencyAtOpen : public testing::TestWithParam<OpenRequestCase> {};

TEST_P(LowLatencyAtOpen, IsAskedOnTheOpenedDescriptorAndRestoredAtClose) {
    const auto& c = GetParam();
    // A pty of its own, since this suite does not use the PosixSeam fixture.
    PtyPair pty;
    map_port(42, pty.slave_path());
    adapter = PlayedAdapter{};
    adapter.has_settings = c.device_has_settings;
    adapter.flags = c.flags_found;
    // Routes the layer's serial ioctls through adapter_ioctl until reset to nullptr.
    tarvex::posix::set_open_serial_ioctl(adapter_ioctl);
    const os::Handle h = os::CreateFileA("\\\\?\\COM42", os::kGenericRead | os::kGenericWrite, 0, nullptr,
                                         os::kOpenExisting, os::kFileAttributeNormal, nullptr);
    // Unmapped right after the open; the open handle does not need the mapping.
    unmap_port(42);
    // Extracts the request list while checking each call was made on a tty descriptor.
    const auto requests_of = [](std::span<const std::pair<bool, unsigned long>> calls) {
        std::vector<unsigned long> requests;
        for (const auto& [on_tty, request] : calls) {
            requests.push_back(request);
            EXPECT_TRUE(on_tty) << "asked on a descriptor that is not the device's";
        }
        return requests;
    };
    // Removes the hook before the ASSERT below can end the test, so a failed open does not leave
    // it installed for later tests.
    if (h == os::kInvalidHandle) tarvex::posix::set_open_serial_ioctl(nullptr);
    ASSERT_NE(h, os::kInvalidHandle) << "the open must not fail on the device's answer";
    EXPECT_EQ(requests_of(adapter.calls), c.open_requests);
    if (c.device_has_settings) {
        // Only checked when the adapter answers; a refusing adapter has nothing to switch.
        EXPECT_NE(adapter.flags & ASYNC_LOW_LATENCY, 0) << "low latency while open";
    }
    // Splits the recorded calls into those made by the open and those made by the close.
    const std::size_t at_open = adapter.calls.size();
    os::CloseHandle(h);
    tarvex::posix::set_open_serial_ioctl(nullptr);
    // Only the calls made by the close are compared here.
    EXPECT_EQ(requests_of(std::span(adapter.calls).subspan(at_open)), c.close_requests);
    EXPECT_EQ(adapter.flags, c.flags_found) << "the close leaves the driver's flags as the open found them";
}

// Switched: read then write at open and at close. Already low: one read at open and nothing at
// close. Refusing: one read at open, then nothing, and the open still succeeds.
INSTANTIATE_TEST_SUITE_P(Table, LowLatencyAtOpen,
                         testing::Values(OpenRequestCase{"AdapterIsSwitchedAndSwitchedBack",
                                                         true,
                                                         kOtherSerialFlag,
                                                         {TIOCGSERIAL, TIOCSSERIAL},
                                                         {TIOCGSERIAL, TIOCSSERIAL}},
                                         OpenRequestCase{
                                             "AdapterAlreadyLowIsLeftLow", true, ASYNC_LOW_LATENCY, {TIOCGSERIAL}, {}},
                                         OpenRequestCase{"PtyRefusesAndStillOpens", false, 0, {TIOCGSERIAL}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// Uses the fixture's normal open, which passes through the real low-latency request on a pty.
TEST_F(PosixSeam, LowLatencyRequestDoesNotStopAPtyOpening) {
    // The open above asked for low latency; the pty refused and it opened.
    EXPECT_NE(h_, os::kInvalidHandle);
    // Only root can open the held slave a second time; otherwise fd is negative and the check is
    // skipped.
    const int fd = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {  // root passes the exclusive mode: the request itself is refused
        EXPECT_NE(tarvex::posix::request_low_latency(fd), tarvex::posix::LowLatency::requested);
        ::close(fd);
    }
}

}  // namespace
