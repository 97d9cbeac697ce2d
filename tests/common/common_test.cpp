// The shared facts as each part reads them: which rates the serial library
// sets, which device a port number names, and how a COM name parses.
#include <orvel_common/baud_rates.h>
#include <orvel_common/card_info_lengths.h>
#include <orvel_common/device_names.h>
#include <orvel_common/reader_wire.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace common = orvel::common;

// ---- Baud rates -----------------------------------------------------------------

struct RateCase {
    // Used only to name the test, through the lambda that ends the instantiation.
    const char* name;
    // long long, so zero, negative and beyond-32-bit values reach is_supported_baud unchanged.
    long long baud;
    bool supported;
};

class BaudRate : public testing::TestWithParam<RateCase> {};

TEST_P(BaudRate, IsSupportedOrNot) { EXPECT_EQ(common::is_supported_baud(GetParam().baud), GetParam().supported); }

// BeyondInt is 256000 + 2^32, which cut to 32 bits would be 256000 again; it must be rejected, so
// the check has to look at the whole value. 230400 lies between listed rates and is rejected.
INSTANTIATE_TEST_SUITE_P(Table, BaudRate,
                         // 256000 is the row the tool's own copy once left out of its list.
                         testing::Values(RateCase{"Lowest", 110, true}, RateCase{"Fallback", 9600, true},
                                         RateCase{"Windows56000", 56000, true}, RateCase{"Highest", 256000, true},
                                         RateCase{"Between", 230400, false}, RateCase{"Zero", 0, false},
                                         RateCase{"Negative", -9600, false},
                                         RateCase{"BeyondInt", 256000LL + (1LL << 32), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Port numbers and devices ---------------------------------------------------

TEST(WindowsDevice, IsTheVerbatimName) {
    // What the serial library opens; the tool once printed \\.\COM3 instead.
    EXPECT_EQ(common::windows_device(3), "\\\\?\\COM3");
    // windows_device and device_com_number must round-trip: the verbatim name built for port 200
    // parses back to 200.
    EXPECT_EQ(common::device_com_number(common::windows_device(200)), 200u);
}

struct NameCase {
    const char* name;
    const char* text;
    std::optional<unsigned> plain;   // com_number
    std::optional<unsigned> device;  // device_com_number
};

class ComName : public testing::TestWithParam<NameCase> {};

TEST_P(ComName, Parses) {
    const auto& c = GetParam();
    EXPECT_EQ(common::com_number(c.text), c.plain);
    EXPECT_EQ(common::device_com_number(c.text), c.device);
}

// The rows fix the grammar: the prefix matches in any case, the digits carry no sign, leading zero
// or trailing character, COM0 is accepted, and at most six digits are allowed, so COM999999 parses
// and COM1000000 does not.
INSTANTIATE_TEST_SUITE_P(Table, ComName,
                         testing::Values(NameCase{"Plain", "COM3", 3, 3}, NameCase{"AnyCase", "cOm12", 12, 12},
                                         NameCase{"Zero", "COM0", 0, 0},
                                         NameCase{"Verbatim", "\\\\?\\COM7", std::nullopt, 7},
                                         NameCase{"DevicePrefix", "\\\\.\\COM7", std::nullopt, 7},
                                         NameCase{"NoNumber", "COM", std::nullopt, std::nullopt},
                                         NameCase{"LeadingZero", "COM03", std::nullopt, std::nullopt},
                                         NameCase{"Sign", "COM+3", std::nullopt, std::nullopt},
                                         NameCase{"Trailing", "COM3:", std::nullopt, std::nullopt},
                                         NameCase{"SixDigits", "COM999999", 999999, 999999},
                                         NameCase{"SevenDigits", "COM1000000", std::nullopt, std::nullopt},
                                         NameCase{"OtherName", "LPT1", std::nullopt, std::nullopt},
                                         NameCase{"Empty", "", std::nullopt, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Card information lengths ---------------------------------------------------

TEST(InfoLength, UnknownBlockAsksForNothing) {
    // A listed block with length 0 could not be told apart from the 0 that info_length returns for
    // a block the table does not list.
    for (const auto& entry : common::kInfoLengths) {
        EXPECT_GT(entry.length, 0) << int{entry.p2};
        // Every block fits one reply.
        EXPECT_LE(entry.length, orvel::wire::kMaxResponseData) << int{entry.p2};
    }
    // These two P2 values are expected to be absent from the table, so the lookup must return 0
    // for them rather than some default.
    EXPECT_EQ(common::info_length(0xA5), 0);
    EXPECT_EQ(common::info_length(0x00), 0);
}

}  // namespace
