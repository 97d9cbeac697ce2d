// Handle values of the POSIX layer. A 32-bit process runs through the 2^30
// values after as many handles (three per open); the count must then start
// again without ever issuing the null handle or one that is still live, which
// would give a second port the first one's device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

#include "posix/handle_registry.h"

namespace {

namespace posix = tarvex::posix;

struct HandleCase {
    const char* name;
    std::uintptr_t last;               // the value issued before; 0 for none
    std::vector<std::uintptr_t> live;  // values still in use
    std::uintptr_t expected;
};

std::ostream& operator<<(std::ostream& out, const HandleCase& c) { return out << c.name; }

class NextHandleValue : public testing::TestWithParam<HandleCase> {};

TEST_P(NextHandleValue, IsFreeAndNeverNull) {
    const HandleCase& c = GetParam();
    const auto in_use = [&](std::uintptr_t v) { return std::find(c.live.begin(), c.live.end(), v) != c.live.end(); };
    const std::uintptr_t next = posix::next_handle_value(c.last, in_use);
    EXPECT_EQ(next, c.expected);
    EXPECT_NE(next, 0u) << "the null handle";
    EXPECT_EQ(next % posix::kHandleStep, 0u) << "never the invalid handle (all bits set)";
}

constexpr std::uintptr_t kFirst = posix::kFirstHandle;
constexpr std::uintptr_t kStep = posix::kHandleStep;
constexpr std::uintptr_t kLast = posix::kLastHandle;

INSTANTIATE_TEST_SUITE_P(
    Table, NextHandleValue,
    testing::Values(HandleCase{"FirstOfAll", 0, {}, kFirst}, HandleCase{"Following", kFirst, {}, kFirst + kStep},
                    HandleCase{"LiveOnesPassedOver", kFirst, {kFirst + kStep, kFirst + 2 * kStep}, kFirst + 3 * kStep},
                    HandleCase{"BeforeTheLast", kLast - kStep, {}, kLast},
                    HandleCase{"AfterTheLastStartsAgain", kLast, {}, kFirst},
                    HandleCase{"AfterTheLastPassesOverLiveOnes", kLast, {kFirst, kFirst + kStep}, kFirst + 2 * kStep},
                    HandleCase{"LiveLastPassedOverToo", kLast - kStep, {kLast, kFirst}, kFirst + kStep}),
    [](const testing::TestParamInfo<HandleCase>& info) { return info.param.name; });

}  // namespace
