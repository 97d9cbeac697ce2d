// Byte-exact command blocks of every card command without authentication,
// one table per family, checked frame by frame on the line.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "card_line.h"
#include "command_bytes.h"
#include "orvel.h"

namespace card_test {
namespace {

// One table row: the command to run, the replies the scripted reader hands back in order, every
// block the command must put on the line, and the result the call must return (0 unless a row sets
// it).
struct BlockCase {
    std::string name;
    std::function<int()> call;
    std::vector<Reply> replies;
    std::vector<Bytes> blocks;  // what must reach the line, in order
    int result = 0;
};

// Joins the CardLineTest fixture, which supplies reader(), with a BlockCase parameter, so every
// instantiation below runs the same frame check on its own table.
class CommandBlockTest : public CardLineTest, public ::testing::WithParamInterface<BlockCase> {};

// Scripts the replies, runs the command, then compares each captured frame with the expected block
// after testing_support::hex_frame turns that block into the same framed form.
TEST_P(CommandBlockTest, SendsExactlyTheseFrames) {
    const auto& c = GetParam();
    reader().script(c.replies);
    EXPECT_EQ(c.call(), c.result);
    const auto frames = reader().frames();
    // ASSERT rather than EXPECT so that a missing or extra frame ends the test before the loop
    // indexes past the end of either vector.
    ASSERT_EQ(frames.size(), c.blocks.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], testing_support::hex_frame(c.blocks[i])) << "frame " << i;
    }
}

// gtest builds each case's test name from BlockCase::name, so names must be unique within an
// instantiation and use only letters, digits and underscores, as in "GetInfoP2_A4" or
// "RdBinLe121".
std::string case_name(const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; }

// Two-phase replies: "0x61 le", then the card's data.
std::vector<Reply> two_phase(std::uint8_t le, Bytes data = {}) {
    // First reply asks for a follow-up of le bytes; the second answers that follow-up with data,
    // which is empty unless given.
    return {more_data_reply(le), ok_reply(std::move(data))};
}

// ---- Card information and file selection ---------------------------------

std::vector<BlockCase> info_cases() {
    std::vector<BlockCase> cases;
    // Each P2 is paired with the Le byte that must end its block, for example 0xA4 with 0x0D. P2
    // values outside the recognised ones, here 0x55 and 0xA5, must still go out, with Le 0x00.
    const std::pair<std::uint8_t, std::uint8_t> lengths[] = {{0x00, 0x00}, {0xA0, 0x08}, {0xA1, 0x08},
                                                             {0xA2, 0x08}, {0xA3, 0x04}, {0xA4, 0x0D},
                                                             {0x06, 0x02}, {0x55, 0x00}, {0xA5, 0x00}};
    for (const auto& entry : lengths) {
        const std::uint8_t p2 = entry.first, le = entry.second;
        char name[32];
        // Builds names such as "GetInfoP2_A4"; the 32-byte buffer leaves room for the prefix and
        // two hex digits.
        std::snprintf(name, sizeof name, "GetInfoP2_%02X", p2);
        cases.push_back({name,
                         [p2] {
                             // Sixteen zeroed bytes cover the largest Le here, 0x0D, plus the 0x00
                             // that GetInfoCopyTest shows is written after the copied bytes.
                             std::array<unsigned char, 16> out{};
                             return OrvelGetInfo(kPort, 0x80, 0x02, p2, out.data());
                         },
                         {ok_reply()},
                         {{0x60, 0x06, 0xDB, 0x80, 0xC0, 0x02, p2, le}}});
    }
    // The file id 0x3F01 goes out high byte first, as 0x3F then 0x01. The block's second byte,
    // 0x08, counts every byte after it, which holds for every block in these tables.
    cases.push_back({"SelFilHighByteFirst",
                     [] { return OrvelSelFil(kPort, 0x00, 0x00, 0x02, 0x3F01); },
                     two_phase(0x10),
                     {{0x60, 0x08, 0xDA, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01}, get_response(0x10)}});
    // P3 0x07 is sent unchanged even though only two id bytes follow, so the length byte stays
    // 0x08 whatever P3 says.
    cases.push_back({"SelFilP3AsGiven",
                     [] { return OrvelSelFil(kPort, 0x02, 0x04, 0x07, 0xA1B2); },
                     two_phase(0x02),
                     {{0x60, 0x08, 0xDA, 0x00, 0xA4, 0x02, 0x04, 0x07, 0xA1, 0xB2}, get_response(0x02)}});
    // A first reply with byte 4 0x00 still brings the follow-up, with Le 0x00.
    cases.push_back({"FollowUpWithLeZero",
                     [] { return OrvelSelFil(kPort, 0x00, 0x00, 0x02, 0x0002); },
                     {ok_reply(), ok_reply()},
                     {{0x60, 0x08, 0xDA, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x02}, get_response(0x00)}});
    // The third argument lands in the P3 position while eight data bytes follow regardless: 0x0E =
    // 14 counts the six header bytes after it plus those eight. P1 and P2 are fixed at 0xFF.
    cases.push_back({"SetStatusAlwaysEightBytes",
                     [] {
                         // The call and the expected block both use counting(8, 0xA0), so any
                         // reordering or truncation of the data shows up as a frame mismatch.
                         const Bytes d = counting(8, 0xA0);
                         return OrvelSetStatus(kPort, 0x03, d.data());
                     },
                     two_phase(0x04),
                     {cat({{0x60, 0x0E, 0xDA, 0x80, 0xD8, 0xFF, 0xFF, 0x03}, counting(8, 0xA0)}), get_response(0x04)}});
    // The two arguments become P1 and P2, P3 is a fixed 0x00, and no data follows. The follow-up
    // still runs because the first reply asks for one byte.
    cases.push_back({"SwrPrt",
                     [] { return OrvelSwrPrt(kPort, 0x12, 0x34); },
                     two_phase(0x01),
                     {{0x60, 0x06, 0xDA, 0x80, 0x14, 0x12, 0x34, 0x00}, get_response(0x01)}});
    return cases;
}
// ValuesIn copies the vector that info_cases() builds once, when the suite is registered.
INSTANTIATE_TEST_SUITE_P(InfoAndSelection, CommandBlockTest, ::testing::ValuesIn(info_cases()), case_name);

// ---- Reads ------------------------------------------------------------------

std::vector<BlockCase> read_cases() {
    std::vector<BlockCase> cases;
    // 0x79 = 121 is the largest Le tested here; RdBinLe122 in the results tests is refused before
    // sending. to_string of the promoted byte gives the names RdBinLe0, RdBinLe8 and RdBinLe121.
    for (std::uint8_t le : {0x00, 0x08, 0x79}) {
        cases.push_back({"RdBinLe" + std::to_string(le),
                         [le] {
                             // 128 bytes hold the largest Le, 121, plus the trailing 0x00 the read
                             // appends.
                             std::array<unsigned char, 128> out{};
                             // CLA, P1, P2 and Le go to block offsets 3, 5, 6 and 7, around a
                             // fixed INS 0xB0. Reads and GetInfo use 0xDB at offset 2 where the
                             // writes use 0xDA. A read is a single exchange with no follow-up.
                             return OrvelRdBin(kPort, 0x00, 0x81, 0x02, le, out.data());
                         },
                         {ok_reply()},
                         {{0x60, 0x06, 0xDB, 0x00, 0xB0, 0x81, 0x02, le}}});
        cases.push_back({"RdRecLe" + std::to_string(le),
                         [le] {
                             std::array<unsigned char, 128> out{};
                             return OrvelRdRec(kPort, 0x04, 0x01, 0x0C, le, out.data());
                         },
                         {ok_reply()},
                         {{0x60, 0x06, 0xDB, 0x04, 0xB2, 0x01, 0x0C, le}}});
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Reads, CommandBlockTest, ::testing::ValuesIn(read_cases()), case_name);

// ---- Plain writes -----------------------------------------------------------

Bytes plain_write(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::size_t len) {
    // Expected plain write: second byte len + 6, P3 len, then the len data bytes. For len 4 that
    // is 12 bytes with 0x0A and 0x04. For the largest, 118, it is 126 bytes, the same size as the
    // largest MAC block.
    return cat({{0x60, static_cast<std::uint8_t>(len + 6), 0xDA, cla, ins, p1, p2, static_cast<std::uint8_t>(len)},
                counting(len)});
}

std::vector<BlockCase> plain_write_cases() {
    std::vector<BlockCase> cases;
    // Keys are copied into locals so the lambdas can capture them by value and stay valid after
    // this function returns.
    const Key a = kKeyA, b = kKeyB;
    // 118 is the largest plain length; the results tests refuse 119. The same lengths drive all
    // four write commands.
    for (std::size_t len : {0, 4, 118}) {
        // WrBin and WrBinPurse take the length as an unsigned char, while UpdBin and UpdBinPurse
        // take an int, hence both forms.
        const auto l = static_cast<unsigned char>(len);
        const std::string n = std::to_string(len);
        // CLA 0x00 takes UpdBin's plain form, so no MAC bytes are added even though keys are
        // passed. The MAC form in these tests uses CLA 0x04.
        cases.push_back({"UpdBinCla00Len" + n,
                         [len, a, b] {
                             const Bytes d = counting(len);
                             return OrvelUpdBin(kPort, 0x00, 0x01, 0x02, static_cast<int>(len), d.data(), a.data(),
                                                b.data());
                         },
                         two_phase(0x02),
                         {plain_write(0x00, 0xD6, 0x01, 0x02, len), get_response(0x02)}});
        cases.push_back({"WrBinCla80Len" + n,
                         [l, len] {
                             const Bytes d = counting(len);
                             // Passes null key pointers. The plain form must still send its block
                             // and return 0, so it must not read the keys.
                             return OrvelWrBin(kPort, 0x80, 0x03, 0x04, l, d.data(), nullptr, nullptr);
                         },
                         two_phase(0x00),
                         {plain_write(0x80, 0xD0, 0x03, 0x04, len), get_response(0x00)}});
        cases.push_back({"UpdBinPurseLen" + n,
                         [len] {
                             const Bytes d = counting(len);
                             // The purse variants are one exchange each: a single reply and no GET
                             // RESPONSE follows.
                             return OrvelUpdBinPurse(kPort, 0x00, 0x85, 0x00, static_cast<int>(len), d.data());
                         },
                         {ok_reply()},
                         {plain_write(0x00, 0xD6, 0x85, 0x00, len)}});
        cases.push_back({"WrBinPurseLen" + n,
                         [l, len] {
                             const Bytes d = counting(len);
                             return OrvelWrBinPurse(kPort, 0x00, 0x00, 0x10, l, d.data());
                         },
                         {ok_reply()},
                         {plain_write(0x00, 0xD0, 0x00, 0x10, len)}});
    }
    // WriteEFKey always sends sixteen bytes: P3 0x10, and 0x16 = 22 counts the six header bytes
    // after it plus those sixteen. It is a single exchange.
    cases.push_back({"WriteEFKeySixteenBytes",
                     [] {
                         const Bytes d = counting(16, 0x30);
                         return OrvelWriteEFKey(kPort, 0x04, 0x81, 0x00, d.data());
                     },
                     {ok_reply()},
                     {cat({{0x60, 0x16, 0xDA, 0x04, 0xD6, 0x81, 0x00, 0x10}, counting(16, 0x30)})}});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(PlainWrites, CommandBlockTest, ::testing::ValuesIn(plain_write_cases()), case_name);

// ---- MAC-variant writes -----------------------------------------------------

Bytes mac_write_header(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::size_t len) {
    // MAC write blocks fix CLA at 0x04. P3 is len + 3 and the second byte is len + 9 because
    // with_mac appends three bytes after the data. For len 4 that gives 0x07 and 0x0D.
    return cat({{0x60, static_cast<std::uint8_t>(len + 9), 0xDA, 0x04, ins, p1, p2, static_cast<std::uint8_t>(len + 3)},
                counting(len)});
}

std::vector<BlockCase> mac_write_cases() {
    std::vector<BlockCase> cases;
    const Key a = kKeyA, b = kKeyB;
    // 115 is the largest MAC length; the results tests refuse 116.
    for (std::size_t len : {0, 4, 16, 115}) {
        const auto l = static_cast<unsigned char>(len);
        const std::string n = std::to_string(len);
        // The header is built once outside the lambda so that with_mac(upd) gives the expected
        // block and mac_answer(upd) gives a follow-up reply computed from that same block, letting
        // the MAC check pass and the call return 0.
        const Bytes upd = mac_write_header(0xD6, 0x00, 0x08, len);
        cases.push_back({"UpdBinLen" + n,
                         [len, a, b] {
                             const Bytes d = counting(len);
                             return OrvelUpdBin(kPort, 0x04, 0x00, 0x08, static_cast<int>(len), d.data(), a.data(),
                                                b.data());
                         },
                         two_phase(0x03, mac_answer(upd)),
                         {with_mac(upd), get_response(0x03)}});
        const Bytes wr = mac_write_header(0xD0, 0x81, 0x00, len);
        cases.push_back({"WrBinLen" + n,
                         [l, len, a, b] {
                             const Bytes d = counting(len);
                             return OrvelWrBin(kPort, 0x04, 0x81, 0x00, l, d.data(), a.data(), b.data());
                         },
                         two_phase(0x03, mac_answer(wr)),
                         {with_mac(wr), get_response(0x03)}});
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(MacWrites, CommandBlockTest, ::testing::ValuesIn(mac_write_cases()), case_name);

// Worked sizes: 8 header bytes, plus 4 data bytes, plus 3 from with_mac gives 15, with 0x0D = 13
// and P3 7. For 115 data bytes: 126 bytes, 0x7C = 124 and 0x76 = 118.
TEST(MacWriteLayout, FifteenAndOneHundredTwentySixByteBlocks) {
    const Bytes small = with_mac(mac_write_header(0xD6, 0x00, 0x00, 4));
    EXPECT_EQ(small.size(), 15u);
    EXPECT_EQ(small[1], 0x0D);
    EXPECT_EQ(small[7], 0x07);
    const Bytes largest = with_mac(mac_write_header(0xD6, 0x00, 0x00, 115));
    EXPECT_EQ(largest.size(), 126u);
    EXPECT_EQ(largest[1], 0x7C);
    EXPECT_EQ(largest[7], 0x76);
}

// ---- File creation ----------------------------------------------------------

Bytes create_block(std::uint8_t p1, std::uint8_t p3, std::uint16_t size, const Bytes& extra) {
    // Expected create block: CLA 0x84, INS 0xE0, P2 0x00, P3 as given, and a second byte of p3 + 6
    // whatever actually follows. Then come twelve bytes from the call's arguments in order, with
    // 16-bit values high byte first (0x1234, 0x56, 0x78, size, 0x9ABC, 0xDEF0, 0x0FED), then the
    // extra bytes.
    return cat({{0x60, static_cast<std::uint8_t>(p3 + 6), 0xDA, 0x84, 0xE0, p1, 0x00, p3},
                {0x12, 0x34, 0x56, 0x78, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 0x9A,
                 0xBC, 0xDE, 0xF0, 0x0F, 0xED},
                extra});
}

std::vector<BlockCase> create_cases() {
    struct Row {
        const char* name;
        std::uint8_t p1, p3;
        std::uint16_t size;
        std::size_t extra;  // bytes of extra that must go out
    };
    // The rows pin the extra-byte rule. P1 0x00 sends none whatever the size. P1 0x01 sends size
    // bytes, capped at 16 (size 0x14 = 20 sends 16). P3 only sets the header bytes: 0x40 still
    // sends just 2.
    const Row rows[] = {
        {"P1_00_NoExtraWhateverTheSize", 0x00, 15, 5, 0},
        {"P1_01_Size0", 0x01, 15, 0, 0},
        {"P1_01_Size5", 0x01, 20, 5, 5},
        {"P1_01_Size20CutTo16", 0x01, 31, 0x0014, 16},
        {"P3AsGivenLnFromP3", 0x01, 0x40, 2, 2},
    };
    std::vector<BlockCase> cases;
    const Key a = kKeyA, b = kKeyB;
    for (const Row& r : rows) {
        // The expected extra bytes are built with the same 0xC0 start as the twenty bytes the call
        // offers, so the block checks both how many go out and which ones.
        const Bytes block = create_block(r.p1, r.p3, r.size, counting(r.extra, 0xC0));
        cases.push_back({r.name,
                         [r, a, b] {
                             // Every row offers the full twenty bytes, so both the cut to 16 and
                             // the zero-byte cases are decided by the command itself.
                             const Bytes extra = counting(20, 0xC0);
                             return OrvelCreate(kPort, 0x84, r.p1, r.p3, 0x1234, 0x56, 0x78, r.size, 0x9ABC, 0xDEF0,
                                                0x0FED, extra.data(), a.data(), b.data());
                         },
                         two_phase(0x05, mac_answer(block)),
                         {with_mac(block), get_response(0x05)}});
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Create, CommandBlockTest, ::testing::ValuesIn(create_cases()), case_name);

// Worked lengths: 8 + 12 + 0 + 3 = 23; with five extra bytes, 28; with sixteen, 39.
TEST(CreateLayout, BlockLengths) {
    EXPECT_EQ(with_mac(create_block(0x00, 15, 5, {})).size(), 23u);
    EXPECT_EQ(with_mac(create_block(0x01, 20, 5, counting(5))).size(), 28u);
    EXPECT_EQ(with_mac(create_block(0x01, 31, 0x14, counting(16))).size(), 39u);
}

// ---- Purse operations -------------------------------------------------------

std::vector<BlockCase> purse_cases() {
    std::vector<BlockCase> cases;
    cases.push_back(
        {"SelPKMasksP2",
         [] {
             const Bytes d = counting(8, 0x20);
             // Buffer sizes match what SelPKHandsBackHeadAndTail shows is written: four bytes plus
             // a 0x00, and three bytes plus a 0x00.
             std::array<unsigned char, 5> head{};
             std::array<unsigned char, 4> tail{};
             // P2 0x1F must go out as 0x0F, keeping only its low four bits. P3 is 0x0A: a 0x00 and
             // the last argument 0x77, then eight bytes of d.
             return OrvelSelPK(kPort, 0x80, 0x01, 0x1F, 0x77, d.data(), head.data(), tail.data());
         },
         two_phase(0x08, counting(8)),
         {cat({{0x60, 0x10, 0xDA, 0x80, 0x30, 0x01, 0x0F, 0x0A, 0x00, 0x77}, counting(8, 0x20)}), get_response(0x08)}});
    cases.push_back({"RdBalMasksP2",
                     [] {
                         const Bytes d = counting(4, 0x40);
                         std::array<unsigned char, 4> balance{};
                         std::array<unsigned char, 3> tail{};
                         // RdBal sends a fixed P1 0x00, P2 masked from 0x1F to 0x0F, and P3 0x04
                         // with four bytes of d.
                         return OrvelRdBal(kPort, 0x80, 0x1F, d.data(), balance.data(), tail.data());
                     },
                     two_phase(0x06, counting(6)),
                     {cat({{0x60, 0x0A, 0xDA, 0x80, 0x32, 0x00, 0x0F, 0x04}, counting(4, 0x40)}), get_response(0x06)}});
    cases.push_back(
        {"CreditOneExchange",
         [] {
             const Bytes amount{0x00, 0x27, 0x10}, d = counting(8, 0x50);
             // One exchange, no follow-up. P3 0x0C covers a 0x00, the three amount bytes copied in
             // order, and eight bytes of d; 0x12 = 18 is the count of bytes after the second byte.
             return OrvelCredit(kPort, 0x80, 0x02, amount.data(), d.data());
         },
         {ok_reply()},
         {cat({{0x60, 0x12, 0xDA, 0x80, 0x36, 0x02, 0x00, 0x0C, 0x00, 0x00, 0x27, 0x10}, counting(8, 0x50)})}});
    // The int amount must go out as three bytes, high first: 1000 = 0x0003E8 and 100000 =
    // 0x0186A0, up to 0xFFFFFF. Negative amounts and amounts of 2^24 or more are refused with
    // result 5 in the results tests.
    const std::pair<int, Bytes> debits[] = {{1000, {0x00, 0x03, 0xE8}},
                                            {100000, {0x01, 0x86, 0xA0}},
                                            {0, {0x00, 0x00, 0x00}},
                                            {0xFFFFFF, {0xFF, 0xFF, 0xFF}}};
    for (const auto& debit : debits) {
        const int amount = debit.first;
        const Bytes& bytes = debit.second;
        cases.push_back({"DebitAmount" + std::to_string(amount),
                         [amount] {
                             const Bytes d = counting(4, 0x60);
                             std::array<unsigned char, 3> out{};
                             return OrvelDebit(kPort, 0x80, d.data(), amount, out.data());
                         },
                         two_phase(0x02, {0x11, 0x22}),
                         {cat({{0x60, 0x0B, 0xDA, 0x80, 0x34, 0x00}, bytes, counting(4, 0x60)}), get_response(0x02)}});
    }
    struct PurseValue {
        std::uint8_t short_id, p1;
        Bytes c;
        std::uint8_t c_check;
    };
    // In each row p1 differs from short_id only in its top bit (0x01 gives 0x81). c_check is the
    // XOR of the three c bytes and 0xFF: 0x12 ^ 0x34 ^ 0x56 = 0x70, and 0x70 ^ 0xFF = 0x8F.
    const PurseValue values[] = {{0x01, 0x81, {0x12, 0x34, 0x56}, 0x8F},
                                 {0x80, 0x00, {0x00, 0x00, 0x00}, 0xFF},
                                 {0xFF, 0x7F, {0xFF, 0x00, 0x0F}, 0x0F}};
    for (const auto& v : values) {
        char name[40];
        std::snprintf(name, sizeof name, "UpdatePurseValueShortId%02X", v.short_id);
        // Record layout: a, the 0x5A argument, b, 0x00, c with its check byte, d with its check
        // byte, then four zeros. That is 20 = 0x14 bytes, so the block's second byte is 8 + 20 - 2
        // = 0x1A.
        const Bytes record = cat({{0xA1, 0xA2, 0xA3, 0x5A, 0xB1, 0xB2, 0xB3, 0x00},
                                  v.c,
                                  {v.c_check},
                                  {0xD1, 0xD2, 0xD3, static_cast<std::uint8_t>(0xD1 ^ 0xD2 ^ 0xD3 ^ 0xFF)},
                                  {0x00, 0x00, 0x00, 0x00}});
        // Three exchanges: a select of file 0x0E02 shaped like SelFil's block, its GET RESPONSE,
        // then the record write, which has no follow-up of its own.
        cases.push_back({name,
                         [v] {
                             const Bytes a{0xA1, 0xA2, 0xA3}, b{0xB1, 0xB2, 0xB3}, d{0xD1, 0xD2, 0xD3};
                             return OrvelUpdatePurseValue(kPort, 0x5A, 0x0E02, v.short_id, a.data(), b.data(),
                                                          v.c.data(), d.data());
                         },
                         {more_data_reply(0x0A), ok_reply(), ok_reply()},
                         {{0x60, 0x08, 0xDA, 0x00, 0xA4, 0x02, 0x00, 0x02, 0x0E, 0x02},
                          get_response(0x0A),
                          cat({{0x60, 0x1A, 0xDA, 0x00, 0xD6, v.p1, 0x00, 0x14}, record})}});
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Purse, CommandBlockTest, ::testing::ValuesIn(purse_cases()), case_name);

// ---- What the commands hand back --------------------------------------------

using CommandOutputTest = CardLineTest;

// le is the length asked for and data is what the card sends back, which may be shorter or longer
// than le.
struct ReadCopyCase {
    const char* name;
    std::uint8_t le;
    Bytes data;  // what the card returns before SW1 SW2
};

class ReadCopyTest : public CardLineTest, public ::testing::WithParamInterface<ReadCopyCase> {};

// Le bytes from reply offset 3 and a 0x00; when the card returns fewer, the
// copy runs on into SW1 SW2, the reply's check character, then zeros.
TEST_P(ReadCopyTest, CopiesLeBytesFromTheReplyAndAZero) {
    const auto& c = GetParam();
    const Reply reply = ok_reply(c.data);
    reader().script({reply});
    // The 0xEE fill shows exactly how far the read wrote.
    std::array<unsigned char, 160> out;
    out.fill(0xEE);
    ASSERT_EQ(OrvelRdBin(kPort, 0x00, 0x00, 0x00, c.le, out.data()), 0);
    // Expected bytes are taken from the decoded reply itself from offset 3 on. Padding with zeros
    // covers CardSendsLess, and resize cuts CardSendsMore down to le.
    Bytes expected = testing_support::decode_frame(reply.bytes);
    expected.erase(expected.begin(), expected.begin() + 3);
    expected.resize(c.le, 0x00);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.le), expected);
    EXPECT_EQ(out[c.le], 0x00);
    // The read writes exactly le + 1 bytes: le copied bytes and a 0x00, with the byte after it
    // left alone.
    EXPECT_EQ(out[c.le + 1], 0xEE);
}

// Largest uses Le 121, the biggest accepted; 160 bytes leave room for 121 + 1 and the untouched
// sentinel.
INSTANTIATE_TEST_SUITE_P(Reads, ReadCopyTest,
                         ::testing::Values(ReadCopyCase{"LeZero", 0, counting(4)},
                                           ReadCopyCase{"Exact", 8, counting(8)},
                                           ReadCopyCase{"CardSendsMore", 4, counting(8)},
                                           ReadCopyCase{"CardSendsLess", 8, counting(2)},
                                           ReadCopyCase{"Largest", 121, counting(121)}),
                         [](const auto& info) { return std::string(info.param.name); });

class GetInfoCopyTest : public CardLineTest,
                        public ::testing::WithParamInterface<std::pair<std::uint8_t, std::size_t>> {};

// The card always sends sixteen bytes; only the length tied to P2 is copied. An unlisted P2 such
// as 0x99 copies nothing, and out[0] gets the 0x00.
TEST_P(GetInfoCopyTest, CopiesTheLengthItsP2AsksFor) {
    const auto [p2, le] = GetParam();
    reader().script({ok_reply(counting(16, 0x41))});
    std::array<unsigned char, 32> out;
    out.fill(0xEE);
    ASSERT_EQ(OrvelGetInfo(kPort, 0x80, 0x02, p2, out.data()), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + le), counting(le, 0x41));
    EXPECT_EQ(out[le], 0x00);
    EXPECT_EQ(out[le + 1], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    P2, GetInfoCopyTest,
    ::testing::Values(std::pair<std::uint8_t, std::size_t>{0x00, 0}, std::pair<std::uint8_t, std::size_t>{0xA1, 8},
                      std::pair<std::uint8_t, std::size_t>{0xA3, 4}, std::pair<std::uint8_t, std::size_t>{0xA4, 13},
                      std::pair<std::uint8_t, std::size_t>{0x06, 2}, std::pair<std::uint8_t, std::size_t>{0x99, 0}));

TEST_F(CommandOutputTest, SelPKHandsBackHeadAndTail) {
    reader().script(two_phase(0x08, counting(8, 0x31)));  // reply bytes 3..10 = 31..38
    const Bytes d = counting(8);
    std::array<unsigned char, 6> head;
    std::array<unsigned char, 5> tail;
    head.fill(0xEE);
    tail.fill(0xEE);
    // head gets reply offsets 3 to 6 and a 0x00, and tail gets offsets 8 to 10 and a 0x00. Offset
    // 7 (0x35) is copied nowhere. Each buffer is one longer than written so the sentinel shows
    // there is no overrun.
    ASSERT_EQ(OrvelSelPK(kPort, 0x80, 0x00, 0x01, 0x00, d.data(), head.data(), tail.data()), 0);
    EXPECT_EQ(Bytes(head.begin(), head.end()), (Bytes{0x31, 0x32, 0x33, 0x34, 0x00, 0xEE}));
    EXPECT_EQ(Bytes(tail.begin(), tail.end()), (Bytes{0x36, 0x37, 0x38, 0x00, 0xEE}));
}

TEST_F(CommandOutputTest, RdBalHandsBackBalanceAndTail) {
    // With data starting at reply offset 3, 0x99 sits at offset 3 and is skipped. The balance is
    // offsets 4 to 6 (00 27 10) and the tail is offsets 7 and 8 (55 66).
    reader().script(two_phase(0x06, {0x99, 0x00, 0x27, 0x10, 0x55, 0x66}));
    const Bytes d = counting(4);
    std::array<unsigned char, 5> balance;
    std::array<unsigned char, 4> tail;
    balance.fill(0xEE);
    tail.fill(0xEE);
    ASSERT_EQ(OrvelRdBal(kPort, 0x80, 0x01, d.data(), balance.data(), tail.data()), 0);
    EXPECT_EQ(Bytes(balance.begin(), balance.end()), (Bytes{0x00, 0x27, 0x10, 0x00, 0xEE}));
    EXPECT_EQ(Bytes(tail.begin(), tail.end()), (Bytes{0x55, 0x66, 0x00, 0xEE}));
}

TEST_F(CommandOutputTest, DebitHandsBackTheFollowUpsStatusAndTheByteAfterIt) {
    // The follow-up reply is built raw so its first byte can be set to 0xE7. out must get 0xE7 and
    // 0x4A, then a 0x00, with the fourth byte left as 0xEE.
    reader().script({more_data_reply(0x02), Reply::block(testing_support::reply_block(0xE7, Bytes{0x4A, 0x90, 0x00}))});
    const Bytes d = counting(4);
    std::array<unsigned char, 4> out;
    out.fill(0xEE);
    ASSERT_EQ(OrvelDebit(kPort, 0x80, d.data(), 1000, out.data()), 0);
    EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{0xE7, 0x4A, 0x00, 0xEE}));
}

TEST_F(CommandOutputTest, FollowUpReplyShorterThanTheCopyReadsAsZeros) {
    // The follow-up's reply is only header, status and SW1 SW2 (and a check
    // character); RdBal copies offsets 4..8.
    reader().script({more_data_reply(0x00), Reply::text("6003009000F3\x03")});
    const Bytes d = counting(4);
    std::array<unsigned char, 4> balance;
    std::array<unsigned char, 3> tail;
    ASSERT_EQ(OrvelRdBal(kPort, 0x80, 0x01, d.data(), balance.data(), tail.data()), 0);
    // Only 0x00 and 0xF3 come from the short reply. Offsets past its end read as zero, and each
    // buffer still ends with the appended 0x00.
    EXPECT_EQ(Bytes(balance.begin(), balance.end()), (Bytes{0x00, 0xF3, 0x00, 0x00}));
    EXPECT_EQ(Bytes(tail.begin(), tail.end()), (Bytes{0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace card_test
