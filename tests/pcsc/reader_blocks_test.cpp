// Command blocks from APDUs (the T=0 case split, and bytes of no case as they
// stand), and the card's answer and the ATR taken out of reply blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "reader_blocks.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ifd::ApduRefusal;
using ifd::ReplyFault;

// Gives a run of n equal bytes, used to reach the length limits exactly: 118 data bytes in a
// command, 121 data bytes in a reply.
Bytes repeat(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

// Joins the parts in order, so a command or an expected block is built from its header, its data
// and its trailer.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- APDU to command block -------------------------------------------------

struct ApduCase {
    // Becomes the test's name through the instantiation's name lambda, so each row needs a
    // distinct name made only of identifier characters.
    const char* name;
    Bytes apdu;
    std::variant<Bytes, ApduRefusal> expected;  // the block without its check character
};

// Runs SplitsByCase once for each row of kApduCases.
class CommandBlockTest : public testing::TestWithParam<ApduCase> {};

// command_block gives either a block or a refusal, and the row's variant says which one it must
// be: a refusal must match exactly, and a block must match byte for byte.
TEST_P(CommandBlockTest, SplitsByCase) {
    const ApduCase& c = GetParam();
    auto result = ifd::command_block(c.apdu);
    // When the row expects a refusal, no block may come back, and the refusal's kind must match as
    // well.
    if (const auto* refusal = std::get_if<ApduRefusal>(&c.expected)) {
        ASSERT_TRUE(std::holds_alternative<ApduRefusal>(result));
        EXPECT_EQ(std::get<ApduRefusal>(result), *refusal);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<ifd::CommandBlock>(result));
    auto& block = std::get<ifd::CommandBlock>(result);
    // block() holds the start byte, LN, the direction byte and the command, and the expected bytes
    // leave out the check character in the same way.
    const auto bytes = block.block();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), std::get<Bytes>(c.expected));
    // OrvelSendFrame takes at most 126 bytes and writes two more behind them.
    EXPECT_LE(block.length, ifd::kMaxBlockLength);
    // The vector must have room for length plus the two bytes written behind the block; a block
    // sized to its length alone would be overrun.
    EXPECT_GE(block.bytes.size(), block.length + 2);
}

// A case 3 SELECT: header 00 A4 00 00, Lc 2, data 3F 01, seven bytes in all.
const Bytes kSelect3F01 = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01};

// The card-input block that carries apdu as it stands.
Bytes as_it_stands(const Bytes& apdu) {
    // LN counts the direction byte and the command: an eight-byte APDU gives 60 09 DA followed by
    // the eight bytes. The rows show 0xDA on blocks going in and 0xDB on case 2 blocks going out.
    return concat({{0x60, static_cast<std::uint8_t>(apdu.size() + 1), 0xDA}, apdu});
}

// The debit as OrvelDebit lays it out: CLA 34 00, the amount's three bytes
// (most significant first), four data bytes.
Bytes debit(std::uint8_t cla, std::uint32_t amount, const Bytes& data) {
    // Ten bytes: CLA, 34, 00, three amount bytes and four data bytes. An amount of 1000 = 0x0003E8
    // gives 80 34 00 00 03 E8 followed by the data.
    return concat({{cla, 0x34, 0x00, static_cast<std::uint8_t>(amount >> 16), static_cast<std::uint8_t>(amount >> 8),
                    static_cast<std::uint8_t>(amount)},
                   data});
}

// Data fields for the debit rows. With kOnes, an amount of 1280 = 0x000500 puts P3 at 05, so the
// command looks like a case 3 with five data bytes.
const Bytes kZeros = {0x00, 0x00, 0x00, 0x00};
const Bytes kOnes = {0xFF, 0xFF, 0xFF, 0xFF};

// Limits traced: a case 3 with 118 data bytes is 5 + 118 = 123 command bytes and LN 124, while 119
// data bytes are refused; the largest Le is 121, and 122 is refused. A case 4 loses its Le and so
// gives the same block as its case 3. Every debit row keeps all ten bytes. DebitOf1024 reads as P3
// 04, four data bytes and a trailing 00, yet its 00 stays, unlike Ins34OfNineBytesIsCase4, which
// drops its Le.
const ApduCase kApduCases[] = {
    {"Case1GoesInWithP3Zero", {0x80, 0x14, 0x12, 0x34}, Bytes{0x60, 0x06, 0xDA, 0x80, 0x14, 0x12, 0x34, 0x00}},
    {"Case2GoesOut", {0x00, 0xB0, 0x83, 0x00, 0x08}, Bytes{0x60, 0x06, 0xDB, 0x00, 0xB0, 0x83, 0x00, 0x08}},
    {"Case2LeZeroPassesThrough", {0x00, 0xB0, 0x00, 0x00, 0x00}, Bytes{0x60, 0x06, 0xDB, 0x00, 0xB0, 0x00, 0x00, 0x00}},
    {"Case2LargestLe", {0x00, 0xB0, 0x00, 0x00, 121}, Bytes{0x60, 0x06, 0xDB, 0x00, 0xB0, 0x00, 0x00, 121}},
    {"Case2LeBeyondReplyBlock", {0x00, 0xB0, 0x00, 0x00, 122}, ApduRefusal::too_long},
    {"Case3GoesIn", kSelect3F01, Bytes{0x60, 0x08, 0xDA, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01}},
    {"Case4DropsLe", concat({kSelect3F01, {0x06}}), Bytes{0x60, 0x08, 0xDA, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01}},
    {"Case3LargestData", concat({{0x00, 0xD6, 0x00, 0x00, 118}, repeat(118, 0xAB)}),
     concat({{0x60, 124, 0xDA, 0x00, 0xD6, 0x00, 0x00, 118}, repeat(118, 0xAB)})},
    {"Case4LargestData", concat({{0x00, 0xD6, 0x00, 0x00, 118}, repeat(118, 0xAB), {0x00}}),
     concat({{0x60, 124, 0xDA, 0x00, 0xD6, 0x00, 0x00, 118}, repeat(118, 0xAB)})},
    {"Case3DataBeyondBlock", concat({{0x00, 0xD6, 0x00, 0x00, 119}, repeat(119, 0xAB)}), ApduRefusal::too_long},
    {"Case3MostShortData", concat({{0x00, 0xD6, 0x00, 0x00, 255}, repeat(255, 0xAB)}), ApduRefusal::too_long},
    // Extended length: T=0 carries none of them.
    {"ExtendedLengthCase2", {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}, ApduRefusal::extended_length},
    {"ExtendedLengthCase3", {0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB}, ApduRefusal::extended_length},
    {"ExtendedLengthCase4",
     {0x00, 0xA4, 0x04, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00},
     ApduRefusal::extended_length},
    {"ShorterThanHeader", {0x00, 0xA4, 0x00}, ApduRefusal::malformed},
    {"Empty", {}, ApduRefusal::malformed},
    // Bytes of no ISO case go as they stand: the card judges them.
    {"DataShorterThanLc", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F}, as_it_stands({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F})},
    {"DataLongerThanLcAndLe", concat({kSelect3F01, {0x00, 0x00}}), as_it_stands(concat({kSelect3F01, {0x00, 0x00}}))},
    {"ZeroP3ThenNoExtendedLength",
     {0x80, 0x50, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33},
     as_it_stands({0x80, 0x50, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33})},
    {"LongestOfNoCase", concat({{0x80, 0xE2, 0x00, 0x00, 0x01}, repeat(118, 0xCD)}),
     as_it_stands(concat({{0x80, 0xE2, 0x00, 0x00, 0x01}, repeat(118, 0xCD)}))},
    {"LongerThanABlockOfNoCase", concat({{0x80, 0xE2, 0x00, 0x00, 0x01}, repeat(119, 0xCD)}), ApduRefusal::too_long},
    // The debit, ten bytes in the card's own layout, whatever they read like.
    {"DebitOf1000", debit(0x80, 1000, kZeros),
     Bytes{0x60, 0x0B, 0xDA, 0x80, 0x34, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x00}},
    {"DebitOf1024LooksLikeCase4", debit(0x80, 1024, kZeros),
     Bytes{0x60, 0x0B, 0xDA, 0x80, 0x34, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"DebitOf1", debit(0x80, 1, kZeros), as_it_stands(debit(0x80, 1, kZeros))},
    {"DebitOf0", debit(0x80, 0, kZeros), as_it_stands(debit(0x80, 0, kZeros))},
    {"DebitOf1280LooksLikeCase3", debit(0x80, 1280, kOnes), as_it_stands(debit(0x80, 1280, kOnes))},
    {"DebitOf1279LooksLikeCase4", debit(0x80, 1279, kOnes), as_it_stands(debit(0x80, 1279, kOnes))},
    {"DebitOfMost", debit(0x80, 0xFFFFFF, kOnes), as_it_stands(debit(0x80, 0xFFFFFF, kOnes))},
    {"DebitLooksLikeExtendedCase3", debit(0x80, 0x010000, {0x03, 0x00, 0x00, 0x00}),
     as_it_stands(debit(0x80, 0x010000, {0x03, 0x00, 0x00, 0x00}))},
    {"DebitLooksLikeExtendedCase4", debit(0x80, 0, {0x01, 0xFF, 0x00, 0x00}),
     as_it_stands(debit(0x80, 0, {0x01, 0xFF, 0x00, 0x00}))},
    {"DebitWithClass00", debit(0x00, 1024, kOnes), as_it_stands(debit(0x00, 1024, kOnes))},
    // INS 34 of another length is no debit: the case split applies.
    {"Ins34OfNineBytesIsCase4",
     {0x80, 0x34, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33, 0x00},
     as_it_stands({0x80, 0x34, 0x00, 0x00, 0x03, 0x11, 0x22, 0x33})},
};

// The name lambda turns each row's name into the test name, so a failing row is reported by that
// name.
INSTANTIATE_TEST_SUITE_P(Apdus, CommandBlockTest, testing::ValuesIn(kApduCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Power blocks carry no APDU. Their LN counts the command byte and what follows it: 60 04 6E plus
// three bytes, and 60 02 4D plus one byte.
TEST(PowerBlocks, AreTheReadersOwn) {
    auto up = ifd::power_up_block();
    auto down = ifd::power_down_block();
    const auto up_bytes = up.block();
    const auto down_bytes = down.block();
    EXPECT_EQ(Bytes(up_bytes.begin(), up_bytes.end()), (Bytes{0x60, 0x04, 0x6E, 0x02, 0x00, 0x00}));
    EXPECT_EQ(Bytes(down_bytes.begin(), down_bytes.end()), (Bytes{0x60, 0x02, 0x4D, 0x00}));
}

// ---- Reply block to answer and ATR -------------------------------------------

// A reply block as the reader sends it: 60 LN status rest, check character.
Bytes reply(std::uint8_t status, const Bytes& rest) {
    // LN counts the status byte and the rest: reply(0x00, {90 00}) begins 60 03 00 90 00.
    Bytes block = concat({{0x60, static_cast<std::uint8_t>(rest.size() + 1), status}, rest});
    std::uint8_t check = 0;
    // The check character is the XOR of every byte from 0x60 to the last rest byte: 60 ^ 03 ^ 00 ^
    // 90 ^ 00 = F3.
    for (auto b : block) check ^= b;
    block.push_back(check);
    // Zero-padded, the vector's size no longer marks where the reply ends, so the parsers must
    // take the end from LN.
    block.resize(ifd::kReplyBufferSize, 0x00);  // OrvelRcvFrame's buffer, zeroed first
    return block;
}

// Changes LN only after the check character was computed, so LN disagrees with both the contents
// and the check.
Bytes with_ln(Bytes block, std::uint8_t ln) {
    block[1] = ln;
    return block;
}

using Answer = std::variant<Bytes, ReplyFault>;

struct ReplyCase {
    const char* name;
    // The rows use 0 for a received frame, 1 for no reply and 2 for a frame the reader refused.
    int received;  // OrvelRcvFrame's result
    Bytes reply;
    Answer answer;  // card_answer
    Answer atr;     // power_up_atr
};

// Runs both CardAnswer and PowerUpAtr on each row of kReplyCases.
class ReplyTest : public testing::TestWithParam<ReplyCase> {};

// Copies the view into owned bytes so the result compares with the row's expected Bytes. The view
// points into the row's reply buffer.
Answer as_answer(const std::variant<std::span<const std::uint8_t>, ReplyFault>& result) {
    if (const auto* fault = std::get_if<ReplyFault>(&result)) return *fault;
    const auto view = std::get<std::span<const std::uint8_t>>(result);
    return Bytes(view.begin(), view.end());
}

TEST_P(ReplyTest, CardAnswer) {
    const ReplyCase& c = GetParam();
    EXPECT_EQ(as_answer(ifd::card_answer(c.received, c.reply)), c.answer);
}

TEST_P(ReplyTest, PowerUpAtr) {
    const ReplyCase& c = GetParam();
    EXPECT_EQ(as_answer(ifd::power_up_atr(c.received, c.reply)), c.atr);
}

// Starts with 3B; InverseConventionAtr starts with 3F instead. In both, card_answer and
// power_up_atr return the rest unchanged.
const Bytes kAtr = {0x3B, 0x04, 0x53, 0x49, 0x4D, 0x31};
// Eight data bytes, which DataAndStatusWord follows with the status word 90 00.
const Bytes kCardData = {0xC0, 0xDE, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};

// The ATR column is the reader's, as it comes: check_atr judges it.
const ReplyCase kReplyCases[] = {
    {"PowerUpWithAtr", 0, reply(0x00, kAtr), kAtr, kAtr},
    {"InverseConventionAtr", 0, reply(0x00, {0x3F, 0x00}), Bytes{0x3F, 0x00}, Bytes{0x3F, 0x00}},
    {"PowerUpWithoutAtr", 0, reply(0x00, {}), ReplyFault::malformed, Bytes{}},
    {"RestThatIsNoAtr", 0, reply(0x00, {0x90, 0x00}), Bytes{0x90, 0x00}, Bytes{0x90, 0x00}},
    {"RestLongerThanAnAtr", 0, reply(0x00, concat({{0x3B}, repeat(33, 0x11)})), concat({{0x3B}, repeat(33, 0x11)}),
     concat({{0x3B}, repeat(33, 0x11)})},
    {"DataAndStatusWord", 0, reply(0x00, concat({kCardData, {0x90, 0x00}})), concat({kCardData, {0x90, 0x00}}),
     concat({kCardData, {0x90, 0x00}})},
    {"ResponseWaiting", 0, reply(0x00, {0x61, 0x06}), Bytes{0x61, 0x06}, Bytes{0x61, 0x06}},
    // The card's refusal is its answer, not a fault; powering needs 0x00.
    {"CardRefusedUnderE7", 0, reply(0xE7, {0x6A, 0x82}), Bytes{0x6A, 0x82}, ReplyFault::refused},
    {"NoReply", 1, reply(0x00, {0x90, 0x00}), ReplyFault::no_reply, ReplyFault::no_reply},
    {"RefusedByReader", 2, reply(0xF4, {}), ReplyFault::refused, ReplyFault::refused},
    {"OnlySw1", 0, reply(0x00, {0x90}), ReplyFault::malformed, Bytes{0x90}},
    {"LnZero", 0, with_ln(reply(0x00, {0x90, 0x00}), 0), ReplyFault::malformed, ReplyFault::malformed},
    {"NoBlockStart", 0,
     [] {
         // The check character is computed first, so only the start byte is wrong once 0x60
         // becomes 0x61.
         Bytes r = reply(0x00, {0x90, 0x00});
         r[0] = 0x61;
         return r;
     }(),
     ReplyFault::malformed, ReplyFault::malformed},
    {"LongestReply", 0, reply(0x00, concat({repeat(121, 0x5A), {0x90, 0x00}})),
     concat({repeat(121, 0x5A), {0x90, 0x00}}), concat({repeat(121, 0x5A), {0x90, 0x00}})},
    {"LnPastReplyBlock", 0, with_ln(reply(0x00, concat({repeat(121, 0x5A), {0x90, 0x00}})), 125), ReplyFault::malformed,
     ReplyFault::malformed},
};

// Rows where the two columns differ: a rest shorter than two bytes is malformed as a card answer
// yet passes as an ATR, and status 0xE7 lets the card's answer through but refuses power-up.
// LongestReply carries 123 rest bytes (LN 124), while LN 125 is malformed for both.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyTest, testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
