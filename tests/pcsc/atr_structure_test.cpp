// The ATR's structure: well-formed ATRs reach clients as they are; a
// malformed one is named for its first fault and replaced by TS, T0 and the
// historical bytes that can be kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "atr_structure.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ifd::AtrFault;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct AtrCase {
    const char* name;
    Bytes given;                    // as the reader's power-up reply carries it
    Bytes expected;                 // what clients get
    std::optional<AtrFault> fault;  // none: well formed
};

class AtrStructure : public testing::TestWithParam<AtrCase> {};

TEST_P(AtrStructure, KeepsWellFormedAndRebuildsMalformed) {
    const AtrCase& c = GetParam();
    const ifd::CheckedAtr checked = ifd::check_atr(c.given);
    const auto view = checked.atr.view();
    EXPECT_EQ(Bytes(view.begin(), view.end()), c.expected);
    EXPECT_EQ(checked.fault, c.fault);
    if (checked.fault) {
        EXPECT_FALSE(ifd::describe(*checked.fault).empty());
        // What clients get is itself well formed.
        EXPECT_EQ(ifd::check_atr(view).fault, std::nullopt);
    }
}

const Bytes kFifteen = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
// T0 announces TA1..TD1 and 15 historical bytes; TD1, TD2 and TD3 announce
// all four of the next group, T=0 each time.
const Bytes kThreeFullGroups = {0x3B, 0xFF, 0x11, 0x00, 0xFF, 0xF0, 0x11, 0x00, 0xFF, 0xF0, 0x11, 0x00, 0xFF, 0xF0};

const AtrCase kAtrCases[] = {
    // Well formed: passed on unchanged.
    {"SimulatedCard", {0x3B, 0x04, 0x53, 0x49, 0x4D, 0x31}, {0x3B, 0x04, 0x53, 0x49, 0x4D, 0x31}, std::nullopt},
    {"Minimal", {0x3B, 0x00}, {0x3B, 0x00}, std::nullopt},
    {"InverseConvention", {0x3F, 0x01, 0x41}, {0x3F, 0x01, 0x41}, std::nullopt},
    {"TA1AndTC1", {0x3B, 0x52, 0x11, 0xFF, 0x01, 0x02}, {0x3B, 0x52, 0x11, 0xFF, 0x01, 0x02}, std::nullopt},
    {"T0AndT1WithCheckByte", {0x3B, 0x90, 0x95, 0x80, 0x01, 0x84}, {0x3B, 0x90, 0x95, 0x80, 0x01, 0x84}, std::nullopt},
    {"T1OnlyWithCheckByte", {0x3B, 0x80, 0x01, 0x81}, {0x3B, 0x80, 0x01, 0x81}, std::nullopt},
    {"LongestWellFormed", concat({kThreeFullGroups, {0x11, 0x00, 0xFF, 0x00}, kFifteen}),
     concat({kThreeFullGroups, {0x11, 0x00, 0xFF, 0x00}, kFifteen}), std::nullopt},
    // The reader's malformed forms.
    {"TA1AnnouncedAndMissing", {0x3B, 0x10}, {0x3B, 0x00}, AtrFault::interface_bytes_cut},
    {"TD2AnnouncedAndMissing", {0x3B, 0x8F, 0x80}, {0x3B, 0x00}, AtrFault::interface_bytes_cut},
    {"FifteenHistoricalAnnouncedNoneSent", {0x3B, 0x0F}, {0x3B, 0x00}, AtrFault::historical_bytes_cut},
    {"T1OnlyWithoutCheckByte", {0x3B, 0x80, 0x01}, {0x3B, 0x00}, AtrFault::check_byte_missing},
    // Others.
    {"NoAtr", {}, {0x3B, 0x00}, AtrFault::missing},
    {"StatusWordInsteadOfAtr", {0x90, 0x00}, {0x3B, 0x00}, AtrFault::initial_character},
    {"TsAlone", {0x3B}, {0x3B, 0x00}, AtrFault::format_byte_missing},
    {"HistoricalCutShort", {0x3B, 0x04, 0x53, 0x49}, {0x3B, 0x02, 0x53, 0x49}, AtrFault::historical_bytes_cut},
    {"InverseHistoricalCutShort", {0x3F, 0x02, 0x41}, {0x3F, 0x01, 0x41}, AtrFault::historical_bytes_cut},
    {"CheckByteWrong", {0x3B, 0x81, 0x01, 0x41, 0x00}, {0x3B, 0x01, 0x41}, AtrFault::check_byte_wrong},
    {"T15NeedsCheckByteToo", {0x3B, 0x80, 0x80, 0x0F}, {0x3B, 0x00}, AtrFault::check_byte_missing},
    {"ByteAfterTheEnd", {0x3B, 0x01, 0x41, 0x99}, {0x3B, 0x01, 0x41}, AtrFault::bytes_after_the_end},
    {"ReplyRunsOnPastTheAtr",
     concat({{0x3B, 0x11, 0x96, 0x41}, Bytes(30, 0x11)}),
     {0x3B, 0x01, 0x41},
     AtrFault::bytes_after_the_end},
    {"LongerThan33", concat({kThreeFullGroups, {0x11, 0x00, 0xFF, 0x10, 0x11}, kFifteen}),
     concat({{0x3B, 0x0F}, kFifteen}), AtrFault::too_long},
};

INSTANTIATE_TEST_SUITE_P(Atrs, AtrStructure, testing::ValuesIn(kAtrCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
