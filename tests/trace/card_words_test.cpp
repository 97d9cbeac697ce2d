// The card's answers as the decoder and the tool read them: which status
// words count as success, as bytes waiting, as a warning or as a refusal, and
// the meanings built from SW2 where it carries a number.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "trace/card_words.h"
#include "trace/frame.h"
#include "trace/frame_text.h"

namespace {

using trace::StatusClass;

// One table row. `sw` holds SW1 in its high byte and SW2 in its low byte. `kind` and `text` are
// what `status_meaning` must return for that word.
struct StatusCase {
    const char* name;
    std::uint16_t sw;
    StatusClass kind;
    const char* text;
};

// GoogleTest finds this overload through argument-dependent lookup, so it prints a failing row by
// its name rather than by its raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusWords : public testing::TestWithParam<StatusCase> {};

// Each row is read twice, once as the whole word and once as SW1 and SW2 given apart. The class is
// checked only for the whole word. The texts of both readings must match the row.
TEST_P(StatusWords, ReadAsTheCardMeantThem) {
    const StatusCase& c = GetParam();
    const trace::StatusMeaning meaning = trace::status_meaning(c.sw);
    EXPECT_EQ(meaning.kind, c.kind);
    EXPECT_EQ(meaning.text, c.text);
    // Given 0x6A82, shifting right by 8 leaves SW1 0x6A. The cast to uint8_t keeps only the low
    // byte, so SW2 is 0x82.
    EXPECT_EQ(trace::status_meaning(static_cast<std::uint8_t>(c.sw >> 8), static_cast<std::uint8_t>(c.sw)).text,
              c.text);
}

// These rows pin the numbers carried in SW2. 0x6110 gives 16 bytes, and 0x6100 and 0x6C00 give 256
// because zero stands for 256. 0x63C2 gives 2 tries. An SW2 with no name of its own falls back to
// its group's text, as 0x6A99 and 0x62F1 show. 0x9001 shows that only 0x9000 is success. The
// lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusWords,
    testing::Values(
        StatusCase{"Success", 0x9000, StatusClass::success, "normal processing"},
        StatusCase{"BytesWaiting", 0x6110, StatusClass::response_available, "16 response bytes available"},
        StatusCase{"BytesWaitingZeroMeans256", 0x6100, StatusClass::response_available, "256 response bytes available"},
        StatusCase{"EndOfFileIsAWarning", 0x6282, StatusClass::warning,
                   "warning: end of file or record reached before reading Le bytes"},
        StatusCase{"UnnamedWarningIsStillAWarning", 0x62F1, StatusClass::warning, "warning, memory unchanged"},
        StatusCase{"WrongLeSaysTheRightOne", 0x6C10, StatusClass::refusal, "wrong Le: the card has 16 bytes"},
        StatusCase{"WrongLeZeroMeans256", 0x6C00, StatusClass::refusal, "wrong Le: the card has 256 bytes"},
        StatusCase{"VerifyFailedCountsTries", 0x63C2, StatusClass::refusal, "verification failed, 2 tries left"},
        StatusCase{"NoTriesLeft", 0x63C0, StatusClass::refusal, "verification failed, 0 tries left"},
        StatusCase{"FileNotFound", 0x6A82, StatusClass::refusal, "file or application not found"},
        StatusCase{"SecurityNotSatisfied", 0x6982, StatusClass::refusal, "security status not satisfied"},
        StatusCase{"ConditionsOfUse", 0x6985, StatusClass::refusal, "conditions of use not satisfied"},
        StatusCase{"WrongMac", 0x6988, StatusClass::refusal, "incorrect secure messaging data objects (wrong MAC)"},
        StatusCase{"BalanceTooLow", 0x9401, StatusClass::refusal, "purse: balance too low for the debit"},
        StatusCase{"UnnamedSecondByteFallsBackToItsGroup", 0x6A99, StatusClass::refusal, "wrong parameters"},
        StatusCase{"UnknownFirstByte", 0x1234, StatusClass::refusal, "not an ISO 7816-4 status word"},
        StatusCase{"NinetyWithAnotherSecondByteIsNotSuccess", 0x9001, StatusClass::refusal,
                   "not an ISO 7816-4 status word"}),
    [](const auto& info) { return std::string(info.param.name); });

// The leading zero is kept in each byte, so 0x0900 prints as "09 00" and not as "9 00".
TEST(StatusText, TwoHexBytes) {
    EXPECT_EQ(trace::status_text(0x6A82), "6A 82");
    EXPECT_EQ(trace::status_text(0x0900), "09 00");
}

// INS C0 is both the GET RESPONSE follow-up and this card's information
// read: P1 P2 and the reader command tell them apart.
struct InstructionCase {
    // `reader_command` is the byte that follows LN in the block, with 0xDA being card input.
    // `header` holds CLA, INS, P1, P2 and the length byte.
    const char* name;
    std::uint8_t reader_command;
    std::array<std::uint8_t, 5> header;
    const char* expected;
};

void PrintTo(const InstructionCase& c, std::ostream* os) { *os << c.name; }

class Instructions : public testing::TestWithParam<InstructionCase> {};

// The assertion stops the case when `split_apdu` did not see a whole header, so `instruction_name`
// is never judged on a partial one.
TEST_P(Instructions, AreNamed) {
    const InstructionCase& c = GetParam();
    const trace::Apdu apdu = trace::split_apdu(c.header);
    ASSERT_TRUE(apdu.complete);
    EXPECT_EQ(trace::instruction_name(c.reader_command, apdu), c.expected);
}

// INS C0 is named GET RESPONSE only when it comes under 0xDB with P1 and P2 at zero. With
// parameters 02 A1, or under 0xDA, the same INS is GET INFO. An unknown INS prints as "INS"
// followed by its hex value.
INSTANTIATE_TEST_SUITE_P(
    Table, Instructions,
    testing::Values(InstructionCase{"GetResponse", 0xDB, {0x00, 0xC0, 0x00, 0x00, 0x10}, "GET RESPONSE"},
                    InstructionCase{"GetInfoHasParameters", 0xDB, {0x80, 0xC0, 0x02, 0xA1, 0x08}, "GET INFO"},
                    InstructionCase{"C0AsCardInputIsNotAFollowUp", 0xDA, {0x00, 0xC0, 0x00, 0x00, 0x10}, "GET INFO"},
                    InstructionCase{"SelectFile", 0xDA, {0x00, 0xA4, 0x00, 0x00, 0x02}, "SELECT FILE"},
                    InstructionCase{"Debit", 0xDA, {0x80, 0x34, 0x00, 0x00, 0x64}, "DEBIT"},
                    InstructionCase{"Unknown", 0xDA, {0x00, 0x5A, 0x00, 0x00, 0x00}, "INS 5A"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three bytes fall short of the five-byte header. INS is still taken from the second byte, but the
// split is marked incomplete and carries no data.
TEST(SplitApdu, ShortPayloadIsIncomplete) {
    const std::array<std::uint8_t, 3> three{0x00, 0xB0, 0x00};
    const trace::Apdu apdu = trace::split_apdu(three);
    EXPECT_FALSE(apdu.complete);
    EXPECT_EQ(apdu.ins, 0xB0);
    EXPECT_TRUE(apdu.data.empty());
}

// The length byte 02 makes the two bytes after the header, 3F and 01, the data.
TEST(SplitApdu, DataFollowsTheHeader) {
    const std::array<std::uint8_t, 7> block{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01};
    const trace::Apdu apdu = trace::split_apdu(block);
    ASSERT_TRUE(apdu.complete);
    ASSERT_EQ(apdu.data.size(), 2u);
    EXPECT_EQ(apdu.data[0], 0x3F);
    EXPECT_EQ(apdu.data[1], 0x01);
}

}  // namespace

namespace {

// A command block described as the traces print it: the debit's own layout
// (the amount where P2 and Lc stand), also when it is cut short.
struct CommandTextCase {
    const char* name;
    std::vector<std::uint8_t> payload;  // after 60 LN DA
    const char* text;
};

void PrintTo(const CommandTextCase& c, std::ostream* os) { *os << c.name; }

class CommandText : public testing::TestWithParam<CommandTextCase> {};

// Builds the smallest block that holds the payload: 60, LN, DA, then the payload.
TEST_P(CommandText, NamesEveryByteAndNoMore) {
    const CommandTextCase& c = GetParam();
    trace::ParsedFrame frame;
    // The frame is marked as having no error, as a well-read frame would be.
    frame.error = trace::FrameError::none;
    // Exactly as long as the block: a read past it is a read past the vector.
    frame.block.assign(3 + c.payload.size(), 0);
    frame.block[0] = trace::kBlockStart;
    // LN counts the DA byte as well as the payload, so a 10-byte payload gives LN 11.
    frame.block[1] = static_cast<std::uint8_t>(c.payload.size() + 1);
    frame.block[2] = trace::kReaderCardInput;
    std::copy(c.payload.begin(), c.payload.end(), frame.block.begin() + 3);
    EXPECT_EQ(trace::describe_command(frame), c.text);
}

// A debit's amount is the three bytes that start at P2. For 80 34 00 | 00 04 00 | 01 02 03 04, the
// amount is 000400 and the rest is data. With 00 03 E8 the amount alone fills the block. When only
// 00 03 are present, the amount prints as 0003 and stops at the block's end.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandText,
    testing::Values(CommandTextCase{"Debit",
                                    {0x80, 0x34, 0x00, 0x00, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04},
                                    "card-input  DEBIT CLA 80 INS 34 P1 00 amount 000400 data 01020304"},
                    CommandTextCase{"DebitOfTheAmountAlone",
                                    {0x80, 0x34, 0x00, 0x00, 0x03, 0xE8},
                                    "card-input  DEBIT CLA 80 INS 34 P1 00 amount 0003E8"},
                    CommandTextCase{"DebitCutInItsAmount",
                                    {0x80, 0x34, 0x00, 0x00, 0x03},
                                    "card-input  DEBIT CLA 80 INS 34 P1 00 amount 0003"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
