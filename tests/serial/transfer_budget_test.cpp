// Transfer budgets against the fake seam: a read of n bytes gets 500*n + T
// ms and a write 500*n + 1000, computed wide and clamped to 0..the longest
// wait, whatever T and n the caller gives. The working time-outs serve
// whenever they can; otherwise the exact budget is installed for that
// transfer and kept until another budget is needed.
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_port_fixture.h"
#include "transfer_budget.h"

namespace tarvex::testing_fake {
namespace {

// The longest wait a budget may reach; every clamped case below expects exactly this value.
constexpr os::Dword kLongest = 0xFFFFFFFEu;
// The largest counts whose budget the working time-outs still express.
constexpr std::uint32_t kLastReadFitting = (kLongest - 100) / 500;  // with T = 100
// Worked: (4294967294 - 1000) / 500 = 8589932, whose write budget 8589932 * 500 + 1000 =
// 4294967000 still fits; one byte more gives 4294967500, past kLongest. The read bound with T =
// 100 works the same way and gives 8589934.
constexpr std::uint32_t kLastWriteFitting = (kLongest - 1000) / 500;

enum class Op { read, write };

// One row: the port's T, the direction, the byte count, and the time-outs expected to be installed
// for that transfer.
struct BudgetCase {
    const char* name;
    int t;
    Op op;
    std::uint32_t count;
    // What the transfer installs, or nothing when the working time-outs serve.
    std::optional<os::CommTimeouts> installed;
};

// The time-outs expected for an installed read budget: the working set with the read total
// replaced by a flat constant and its multiplier zeroed, so the count no longer scales it. A
// negative T is built as working_timeouts(0), the same set the port opens with.
os::CommTimeouts read_budget(int t, os::Dword ms) {
    os::CommTimeouts w = working_timeouts(t < 0 ? 0 : static_cast<os::Dword>(t));
    w.ReadTotalTimeoutMultiplier = 0;
    w.ReadTotalTimeoutConstant = ms;
    return w;
}

// The write counterpart: only the write total changes, and the read half keeps its working values.
os::CommTimeouts write_budget(int t, os::Dword ms) {
    os::CommTimeouts w = working_timeouts(static_cast<os::Dword>(t));
    w.WriteTotalTimeoutMultiplier = 0;
    w.WriteTotalTimeoutConstant = ms;
    return w;
}

class Budget : public FakePort, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(Budget, InstallsExactlyWhatTheWorkingTimeoutsCannotGive) {
    const auto& c = GetParam();
    open_port(9600, 8, 'N', 1, c.t);
    // The fake line delivers nothing and takes at most 4 bytes, whatever the
    // count: no transfer completes, and none touches more than buf.
    std::array<unsigned char, 4> buf{};
    fake::device().write_limit = buf.size();
    const bool ok = c.op == Op::read ? COM_Read(kPort, buf.data(), c.count) : COM_Write(kPort, buf.data(), c.count);
    // Reads never complete here, and a write completes only when the whole count fits the 4-byte
    // limit; NegativeTLeavesWritesAlone writes 19 bytes and so fails too.
    EXPECT_EQ(ok, c.op == Op::write && c.count <= buf.size());

    const auto sets = fake::calls_of(Fn::SetCommTimeouts);
    if (!c.installed) {
        EXPECT_TRUE(sets.empty()) << "the working time-outs give this budget: no call";
    } else {
        ASSERT_EQ(sets.size(), 1u);
        const os::CommTimeouts& got = sets[0].timeouts;
        EXPECT_TRUE(same_timeouts(got, *c.installed))
            << got.ReadIntervalTimeout << " " << got.ReadTotalTimeoutMultiplier << " " << got.ReadTotalTimeoutConstant
            << " " << got.WriteTotalTimeoutMultiplier << " " << got.WriteTotalTimeoutConstant;
        // The budget is installed immediately before the transfer it serves, so the last recorded
        // call is that transfer itself.
        EXPECT_EQ(fake::call_sequence().back(), c.op == Op::read ? Fn::ReadFile : Fn::WriteFile);
    }

    // The same transfer again costs nothing more.
    fake::clear_calls();
    if (c.op == Op::read) {
        COM_Read(kPort, buf.data(), c.count);
    } else {
        COM_Write(kPort, buf.data(), c.count);
    }
    EXPECT_TRUE(fake::calls_of(Fn::SetCommTimeouts).empty());
}

// Worked reads: T = -1 and n = 1 give 500 - 1 = 499; T = -500 and n = 2 give 500; T = INT_MIN and
// n = 4294968 give 2147484000 - 2147483648 = 352; with n = 0xFFFFFFFF the wide sum passes kLongest
// and is clamped. T = INT_MAX with one byte gives 2147484147, which fits, so nothing is installed.
INSTANTIATE_TEST_SUITE_P(
    Table, Budget,
    ::testing::Values(
        BudgetCase{"MinusOneReadsFor499", -1, Op::read, 1, read_budget(-1, 499)},
        BudgetCase{"Minus500ReturnsAtOnce", -500, Op::read, 1, read_budget(-500, 0)},
        BudgetCase{"Minus500ForTwoBytesWaits500", -500, Op::read, 2, read_budget(-500, 500)},
        BudgetCase{"IntMinReturnsAtOnce", INT_MIN, Op::read, 1, read_budget(INT_MIN, 0)},
        BudgetCase{"IntMinOutweighedByTheCount", INT_MIN, Op::read, 4294968, read_budget(INT_MIN, 352)},
        BudgetCase{"IntMinLargestCountClamped", INT_MIN, Op::read, 0xFFFFFFFFu, read_budget(INT_MIN, kLongest)},
        BudgetCase{"IntMaxOneByteFits", INT_MAX, Op::read, 1, std::nullopt},
        BudgetCase{"IntMaxLargestCountClamped", INT_MAX, Op::read, 0xFFFFFFFFu, read_budget(INT_MAX, kLongest)},
        BudgetCase{"ZeroOneByteFits", 0, Op::read, 1, std::nullopt},
        BudgetCase{"LastFittingReadCount", 100, Op::read, kLastReadFitting, std::nullopt},
        BudgetCase{"FirstReadCountPastTheLongestWait", 100, Op::read, kLastReadFitting + 1, read_budget(100, kLongest)},
        BudgetCase{"LargestReadCountClamped", 100, Op::read, 0xFFFFFFFFu, read_budget(100, kLongest)},
        BudgetCase{"NegativeTLeavesWritesAlone", -1, Op::write, 19, std::nullopt},
        BudgetCase{"LastFittingWriteCount", 100, Op::write, kLastWriteFitting, std::nullopt},
        BudgetCase{"FirstWriteCountPastTheLongestWait", 100, Op::write, kLastWriteFitting + 1,
                   write_budget(100, kLongest)},
        BudgetCase{"LargestWriteCountClamped", 100, Op::write, 0xFFFFFFFFu, write_budget(100, kLongest)}),
    [](const auto& info) { return std::string(info.param.name); });

using BudgetState = FakePort;

// A negative T never opens the port with a negative constant: each of the three opens installs
// working_timeouts(0).
TEST_F(BudgetState, NegativeTNeverReachesTheDeviceAsAWrappedConstant) {
    for (int t : {-1, -500, INT_MIN}) {
        COM_Initialize(kPort, 9600, 8, 'N', 1, t);
        fake::clear_calls();
        ASSERT_EQ(COM_Open(kPort), 1);
        EXPECT_TRUE(same_timeouts(last(Fn::SetCommTimeouts).timeouts, working_timeouts(0))) << t;
        COM_Close(kPort);
    }
}

// Read and write budgets are installed one half at a time. After two clamped transfers both halves
// hold kLongest. A one-byte read then restores only the read half, with one call, and the
// following write restores the other half. From then on, small transfers install nothing.
TEST_F(BudgetState, WorkingTimeoutsComeBackWhenTheyServeAgain) {
    open_port(9600, 8, 'N', 1, 100);
    std::array<unsigned char, 4> buf{};
    fake::device().write_limit = buf.size();
    COM_Read(kPort, buf.data(), 0xFFFFFFFFu);
    COM_Write(kPort, buf.data(), 0xFFFFFFFFu);
    os::CommTimeouts both = read_budget(100, kLongest);
    both.WriteTotalTimeoutMultiplier = 0;
    both.WriteTotalTimeoutConstant = kLongest;
    EXPECT_TRUE(same_timeouts(fake::device().timeouts, both)) << "each half installed on its own";

    fake::clear_calls();
    COM_Read(kPort, buf.data(), 1);
    ASSERT_EQ(fake::calls_of(Fn::SetCommTimeouts).size(), 1u);
    EXPECT_TRUE(same_timeouts(fake::device().timeouts, write_budget(100, kLongest)))
        << "the read half is back to the working values, the write half still clamped";
    COM_Write(kPort, buf.data(), 1);
    EXPECT_TRUE(same_timeouts(fake::device().timeouts, working_timeouts(100)));
    fake::clear_calls();
    COM_Read(kPort, buf.data(), 1);
    COM_Write(kPort, buf.data(), 1);
    EXPECT_TRUE(fake::calls_of(Fn::SetCommTimeouts).empty());
}

// With T = -1, a one-byte read needs the 499 ms budget. When installing it fails, the read reports
// failure without calling ReadFile; the next read installs the budget and succeeds.
TEST_F(BudgetState, RefusedBudgetRunsNoTransfer) {
    open_port(9600, 8, 'N', 1, -1);
    fake::fail(Fn::SetCommTimeouts);
    unsigned char b = 0;
    EXPECT_FALSE(COM_Read(kPort, &b, 1));
    EXPECT_TRUE(fake::calls_of(Fn::ReadFile).empty()) << "no read under time-outs that would wrap";
    fake::clear_failures();
    fake::device().reads.push_back({{0x42}, true});
    EXPECT_TRUE(COM_Read(kPort, &b, 1)) << "installed on the next try";
    EXPECT_EQ(b, 0x42);
}

// The device starts from unrelated time-outs. After a clamped read, a COM_Setting and the close,
// it holds working_timeouts(100), not the clamped read budget.
TEST_F(BudgetState, SettingAndCloseAfterAnInstalledBudgetRestoreTheWorkingTimeouts) {
    fake::device().timeouts = {1, 2, 3, 4, 5};
    open_port(9600, 8, 'N', 1, 100);
    std::array<unsigned char, 4> buf{};
    COM_Read(kPort, buf.data(), 0xFFFFFFFFu);
    ASSERT_EQ(COM_Setting(kPort, 9600, 8, 'N', 1, 200), 1);
    COM_Close(kPort);
    EXPECT_TRUE(same_timeouts(fake::device().timeouts, working_timeouts(100)))
        << "the per-transfer budget is not what the port was configured with";
}

// After COM_Setting with T = -500, the working set is built from 0. The 4-byte read then needs
// 2000 - 500 = 1500 ms, which is installed as its own budget.
TEST_F(BudgetState, SettingANegativeTThenALiveExchange) {
    open_port(9600, 8, 'N', 1, 100);
    ASSERT_EQ(COM_Setting(kPort, 9600, 8, 'N', 1, -500), 1);
    EXPECT_TRUE(same_timeouts(fake::device().timeouts, working_timeouts(0)));
    const std::array<unsigned char, 3> frame{0x36, 0x30, 0x03};
    EXPECT_TRUE(COM_Write(kPort, frame.data(), 3));
    fake::device().reads.push_back({{0x36, 0x30, 0x30, 0x03}, true});
    std::array<unsigned char, 4> reply{};
    EXPECT_TRUE(COM_Read(kPort, reply.data(), 4));
    EXPECT_EQ(reply, (std::array<unsigned char, 4>{0x36, 0x30, 0x30, 0x03}));
    EXPECT_TRUE(same_timeouts(last(Fn::SetCommTimeouts).timeouts, read_budget(-500, 1500)));
}

// transfer_budget_ms(count, T): 3 bytes at T = 1000 give 1500 + 1000 = 2500, and a zero count with
// a negative T clamps to 0 rather than wrapping.
TEST(TransferBudgetMs, WideAndClamped) {
    EXPECT_EQ(transfer_budget_ms(1, -1), 499u);
    EXPECT_EQ(transfer_budget_ms(0, INT_MIN), 0u);
    EXPECT_EQ(transfer_budget_ms(0xFFFFFFFFu, INT_MAX), kLongest);
    EXPECT_EQ(transfer_budget_ms(3, 1000), 2500u);
    EXPECT_EQ(transfer_budget_ms(0, -1), 0u);
}

}  // namespace
}  // namespace tarvex::testing_fake
