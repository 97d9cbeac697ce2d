// Every exported function of the three libraries that takes a pointer, with
// each pointer null in turn: no crash; a card command sends nothing and
// gives 1, with the power-down its refused lengths send; a transfer sends
// and reads nothing and gives false; a helper writes nothing and gives its
// failure value.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "card_line.h"
#include "ciphon.h"
#include "orvel.h"
#include "tarvex.h"

namespace card_test {
namespace {

using namespace std::chrono_literals;

// Every output buffer starts filled with this byte, so outputs_untouched treats any byte that
// differs after the call as a write; a write of 0xEE itself would not be seen.
constexpr unsigned char kUnwritten = 0xEE;
// Every input, text and output buffer has this size, which is well above the lengths the calls
// below pass (at most 20 bytes or 16 characters).
constexpr std::size_t kBufferSize = 64;

// The arguments of one call: input bytes and hex text to read, output
// buffers to watch, and which pointer (counted from 0) is null.
class Args {
public:
    // Fresh for each case: all four outputs start unwritten, and the input and text buffers hold
    // fixed content, so a case's result cannot depend on the cases that ran before it.
    explicit Args(int null_at) : null_at_(null_at) {
        for (auto& out : outputs_) out.fill(kUnwritten);
        // The input bytes repeat every 15 positions: i = 0 gives 0x00, i = 1 gives 0x11, i = 14
        // gives 0xEE, and i = 15 gives 0x00 again.
        for (std::size_t i = 0; i < kBufferSize; ++i) bytes_[i] = static_cast<unsigned char>(0x11 * (i % 15));
        text_.fill('7');
        // The text is 63 hex digits '7' with a terminator at index 63, so a reader of hex text or
        // of a C string stops inside the buffer.
        text_.back() = '\0';
    }
    // Pointer k: the real buffer, or null when it is the one to be null.
    const unsigned char* in(int k) const { return k == null_at_ ? nullptr : bytes_.data(); }
    // Same rule as in(k): the one shared text buffer at every position except null_at_.
    const char* text(int k) const { return k == null_at_ ? nullptr : text_.data(); }
    // Each pointer position k has its own output buffer among the four, so a write through any
    // output argument shows in outputs_untouched.
    unsigned char* out(int k) { return k == null_at_ ? nullptr : outputs_[static_cast<std::size_t>(k)].data(); }
    // The same byte buffer seen as char, so text outputs are watched by the same check.
    char* text_out(int k) { return reinterpret_cast<char*>(out(k)); }
    // True only when all four buffers still hold kUnwritten in every byte, including buffers at
    // positions the function never received.
    bool outputs_untouched() const {
        return std::ranges::all_of(outputs_, [](const auto& buffer) {
            return std::ranges::all_of(buffer, [](unsigned char b) { return b == kUnwritten; });
        });
    }

private:
    int null_at_;
    std::array<unsigned char, kBufferSize> bytes_{};
    std::array<char, kBufferSize> text_{};
    // One buffer per pointer position: four, the largest pointer count in the table.
    std::array<std::array<unsigned char, kBufferSize>, 4> outputs_{};
};

// Chooses which checks apply after the call: a helper is judged only by its result and its
// outputs, while a command or a transfer is also judged by what reached the line.
enum class Kind {
    command,   // a card command: result 1, nothing sent but the power-down of its rule
    transfer,  // a port transfer: false, nothing sent
    helper,    // nothing written; `result` is its failure value (0 for one without a result)
};

struct Function {
    const char* name;
    int pointers;  // how many pointer arguments
    Kind kind;
    int result;       // expected result
    // When true, exactly one block must go out and it must be the power-down; when false, the
    // reader must have received nothing.
    bool powers_off;  // commands: the power-down goes out, as for a refused length
    // Wraps the library call and gives its result as an int; for a function whose result is not
    // returned, the wrapper gives 0, which matches the helper's expected result of 0.
    std::function<int(Args&)> call;
};

// In each row, pointer arguments are numbered from 0 in the order they are passed, and pointers
// counts them. A literal nullptr, as in the plain write, is not counted, so that argument is never
// varied.
const Function kFunctions[] = {
    // ---- Tarvex ----
    {"COM_Read", 1, Kind::transfer, 0, false, [](Args& a) { return int{COM_Read(kPort, a.out(0), 4)}; }},
    {"COM_Write", 1, Kind::transfer, 0, false, [](Args& a) { return int{COM_Write(kPort, a.in(0), 4)}; }},
    {"ACK_Check", 2, Kind::transfer, 0, false, [](Args& a) { return int{ACK_Check(kPort, a.in(0), a.out(1), 4)}; }},
    {"Make_1Byte_BCC", 1, Kind::helper, 0, false,
     [](Args& a) {
         // Any result is dropped, so this call is judged only by whether it wrote to its output.
         Make_1Byte_BCC(a.out(0), 4);
         return 0;
     }},
    {"Make_2Byte_BCC", 1, Kind::helper, 0, false,
     [](Args& a) {
         Make_2Byte_BCC(a.out(0), 4);
         return 0;
     }},
    {"Check_1Byte_BCC", 1, Kind::helper, 0, false, [](Args& a) { return int{Check_1Byte_BCC(a.in(0), 0)}; }},
    {"Check_2Byte_BCC", 1, Kind::helper, 0, false, [](Args& a) { return int{Check_2Byte_BCC(a.in(0), 0)}; }},
    {"Bcd_To_Ascii", 2, Kind::helper, 0, false,
     [](Args& a) {
         Bcd_To_Ascii(a.text_out(0), a.in(1), 4);
         return 0;
     }},
    {"Ascii_To_HexStr", 2, Kind::helper, 0, false,
     [](Args& a) {
         Ascii_To_HexStr(a.text_out(0), a.in(1), 4);
         return 0;
     }},
    {"Ascii_To_Bcd", 2, Kind::helper, 0, false,
     [](Args& a) {
         // Reads 8 characters of the text buffer, all '7', when the text pointer is not null.
         Ascii_To_Bcd(a.out(0), a.text(1), 8);
         return 0;
     }},
    {"HexStr_To_Ascii", 2, Kind::helper, 0, false,
     [](Args& a) {
         HexStr_To_Ascii(a.out(0), a.text(1), 8);
         return 0;
     }},
    {"Make_CRC", 1, Kind::helper, 0, false,
     [](Args& a) {
         Make_CRC(a.out(0), 4);
         return 0;
     }},
    {"Check_CRC", 1, Kind::helper, 0, false, [](Args& a) { return int{Check_CRC(a.in(0), 4)}; }},
    {"Make_CRC32", 1, Kind::helper, 0, false,
     [](Args& a) {
         Make_CRC32(a.out(0), 4);
         return 0;
     }},
    {"Check_CRC32", 1, Kind::helper, 0, false, [](Args& a) { return int{Check_CRC32(a.in(0), 4)}; }},
    {"Make_CRC32Bin", 1, Kind::helper, 0, false,
     [](Args& a) {
         Make_CRC32Bin(a.out(0), 4);
         return 0;
     }},
    {"Check_CRC32Bin", 1, Kind::helper, 0, false, [](Args& a) { return int{Check_CRC32Bin(a.in(0), 4)}; }},
    {"Byte_To_LongLSBMSB", 1, Kind::helper, 0, false,
     [](Args& a) { return static_cast<int>(Byte_To_LongLSBMSB(a.in(0))); }},
    {"Byte_To_LongMSBLSB", 1, Kind::helper, 0, false,
     [](Args& a) { return static_cast<int>(Byte_To_LongMSBLSB(a.in(0))); }},
    {"Long_To_ByteLSBMSB", 1, Kind::helper, 0, false,
     [](Args& a) {
         // The value is fixed, so the only thing that can be written is the encoding of 0x12345678
         // into out(0).
         Long_To_ByteLSBMSB(0x12345678, a.out(0));
         return 0;
     }},
    {"Long_To_ByteMSBLSB", 1, Kind::helper, 0, false,
     [](Args& a) {
         Long_To_ByteMSBLSB(0x12345678, a.out(0));
         return 0;
     }},
    // ---- Ciphon ----
    {"DESencrypt", 3, Kind::helper, -1, false, [](Args& a) { return DESencrypt(a.text(0), a.text_out(1), a.text(2)); }},
    {"DESdecrypt", 3, Kind::helper, -1, false, [](Args& a) { return DESdecrypt(a.text(0), a.text_out(1), a.text(2)); }},
    // ---- Orvel: reader link ----
    {"OrvelSendFrame", 1, Kind::command, 1, false, [](Args& a) { return OrvelSendFrame(kPort, a.out(0), 4); }},
    {"OrvelRcvFrame", 1, Kind::command, 1, false, [](Args& a) { return OrvelRcvFrame(kPort, a.out(0)); }},
    // ---- Orvel: cipher helpers ----
    {"Triple_DES_Encryption", 4, Kind::helper, 0, false,
     [](Args& a) {
         Triple_DES_Encryption(a.text(0), a.text_out(1), a.text(2), a.text(3));
         return 0;
     }},
    {"MakeTemSysKey", 4, Kind::helper, 0, false,
     [](Args& a) {
         MakeTemSysKey(a.text(0), a.text(1), a.text(2), a.text_out(3));
         return 0;
     }},
    {"Triple_DES_Decryption", 4, Kind::helper, 0, false,
     [](Args& a) {
         Triple_DES_Decryption(a.text(0), a.text_out(1), a.text(2), a.text(3));
         return 0;
     }},
    {"MakeMac", 4, Kind::helper, 0, false,
     [](Args& a) {
         MakeMac(a.text(0), a.text_out(1), a.in(2), a.in(3));
         return 0;
     }},
    {"ExOr", 3, Kind::helper, 0, false,
     [](Args& a) {
         ExOr(a.text(0), a.text_out(1), a.text(2));
         return 0;
     }},
    {"MakeLrc", 1, Kind::helper, 0, false,
     [](Args& a) {
         MakeLrc(a.text_out(0), 16);
         return 0;
     }},
    {"GetSum", 2, Kind::helper, 0, false,
     [](Args& a) {
         GetSum(a.text(0), a.text_out(1));
         return 0;
     }},
    // ---- Orvel: card commands ----
    {"OrvelGetInfo", 1, Kind::command, 1, false,
     [](Args& a) { return OrvelGetInfo(kPort, 0x80, 0x02, 0xA1, a.out(0)); }},
    {"OrvelSetStatus", 1, Kind::command, 1, false, [](Args& a) { return OrvelSetStatus(kPort, 0x08, a.in(0)); }},
    {"OrvelRdBin", 1, Kind::command, 1, false,
     [](Args& a) { return OrvelRdBin(kPort, 0x00, 0x00, 0x00, 8, a.out(0)); }},
    {"OrvelRdRec", 1, Kind::command, 1, false,
     [](Args& a) { return OrvelRdRec(kPort, 0x00, 0x01, 0x02, 8, a.out(0)); }},
    {"OrvelUpdBinMac", 3, Kind::command, 1, true,
     [](Args& a) { return OrvelUpdBin(kPort, 0x04, 0, 0, 8, a.in(0), a.in(1), a.in(2)); }},
    {"OrvelUpdBinPlainData", 1, Kind::command, 1, true,
     [](Args& a) { return OrvelUpdBin(kPort, 0x00, 0, 0, 8, a.in(0), nullptr, nullptr); }},
    {"OrvelWrBinMac", 3, Kind::command, 1, true,
     [](Args& a) { return OrvelWrBin(kPort, 0x04, 0, 0, 8, a.in(0), a.in(1), a.in(2)); }},
    {"OrvelUpdBinPurse", 1, Kind::command, 1, true,
     [](Args& a) { return OrvelUpdBinPurse(kPort, 0x00, 0x81, 0x00, 20, a.in(0)); }},
    {"OrvelWrBinPurse", 1, Kind::command, 1, true,
     [](Args& a) { return OrvelWrBinPurse(kPort, 0x00, 0x81, 0x00, 20, a.in(0)); }},
    {"OrvelWriteEFKey", 1, Kind::command, 1, true,
     [](Args& a) { return OrvelWriteEFKey(kPort, 0x04, 0x81, 0x00, a.in(0)); }},
    {"OrvelCreate", 3, Kind::command, 1, false,
     [](Args& a) { return OrvelCreate(kPort, 0x84, 0x01, 20, 1, 2, 3, 5, 4, 5, 6, a.in(0), a.in(1), a.in(2)); }},
    {"OrvelSelPK", 3, Kind::command, 1, false,
     [](Args& a) { return OrvelSelPK(kPort, 0x80, 0x00, 0x01, 0x00, a.in(0), a.out(1), a.out(2)); }},
    {"OrvelRdBal", 3, Kind::command, 1, true,
     [](Args& a) { return OrvelRdBal(kPort, 0x80, 0x01, a.in(0), a.out(1), a.out(2)); }},
    {"OrvelCredit", 2, Kind::command, 1, true,
     [](Args& a) { return OrvelCredit(kPort, 0x80, 0x00, a.in(0), a.in(1)); }},
    {"OrvelDebit", 2, Kind::command, 1, true, [](Args& a) { return OrvelDebit(kPort, 0x80, a.in(0), 100, a.out(1)); }},
    {"OrvelUpdatePurseValue", 4, Kind::command, 1, false,
     [](Args& a) { return OrvelUpdatePurseValue(kPort, 0, 0x0E02, 1, a.in(0), a.in(1), a.in(2), a.in(3)); }},
    {"OrvelSelFK", 3, Kind::command, 1, false,
     [](Args& a) { return OrvelSelFK(kPort, 0x00, 0x01, a.in(0), a.out(1), a.out(2)); }},
    {"OrvelAuth", 4, Kind::command, 1, false,
     [](Args& a) { return OrvelAuth(kPort, a.in(0), a.in(1), a.out(2), a.out(3)); }},
    {"OrvelInfoFile", 4, Kind::command, 1, false,
     [](Args& a) { return OrvelInfoFile(kPort, a.in(0), a.in(1), a.out(2), a.out(3)); }},
    {"OrvelVerify", 1, Kind::command, 1, true, [](Args& a) { return OrvelVerify(kPort, 0x00, 0x00, a.in(0)); }},
    {"OrvelBCardRead", 2, Kind::command, 1, false, [](Args& a) { return OrvelBCardRead(kPort, a.in(0), a.out(1)); }},
    {"OrvelMakeSysKey", 4, Kind::command, 1, true,
     [](Args& a) { return OrvelMakeSysKey(kPort, a.in(0), a.out(1), a.out(2), a.out(3)); }},
    {"OrvelChangeKey", 3, Kind::command, 1, false,
     [](Args& a) { return OrvelChangeKey(kPort, a.in(0), a.in(1), a.in(2)); }},
};

// function points into kFunctions, which lives for the whole program, so the parameter stays valid
// for every test instance.
struct NullCase {
    const Function* function;
    int null_at;
};

// Gives one case per pointer position of each row. For example, OrvelAuth with 4 pointers yields
// cases 0, 1, 2 and 3, so the total equals the sum of the pointers column.
std::vector<NullCase> null_cases() {
    std::vector<NullCase> cases;
    for (const auto& function : kFunctions) {
        for (int k = 0; k < function.pointers; ++k) cases.push_back({&function, k});
    }
    return cases;
}

class NullPointer : public CardLineTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullPointer, RefusedBeforeAnythingIsSentOrWritten) {
    const auto& [function, null_at] = GetParam();
    // A call that went on would be answered: a refusal is what keeps the line quiet.
    reader().set_fallback(ok_reply(std::vector<std::uint8_t>(16, 0x5A)));
    make_crc_table();
    make_crc32_table();
    // Built after the reader is set up, with pointer null_at as the only null argument.
    Args args(null_at);

    const int result = function->call(args);

    // Checks all four buffers, so a stray write through any pointer fails the case.
    EXPECT_TRUE(args.outputs_untouched()) << "a refused call writes nothing";
    EXPECT_EQ(result, function->result);
    // Helpers touch no port, so the line checks below apply only to commands and transfers.
    if (function->kind == Kind::helper) return;
    if (function->powers_off) {
        // ASSERT stops the case before blocks()[0] is read when the count is wrong.
        ASSERT_EQ(blocks().size(), 1u) << "only the power-down of its rule";
        EXPECT_EQ(blocks()[0], kPowerDownBlock);
    } else {
        // Gives a frame that was wrongly written time to reach the reader before the received
        // bytes are checked; a frame arriving after this wait would be missed.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(reader().received().empty()) << "nothing sent";
    }
}

// Names are the function name plus the null position, for example OrvelAuth_Pointer2. Each row
// name is distinct, so every pair of name and position is unique, as parameterized test names must
// be.
INSTANTIATE_TEST_SUITE_P(EveryPointer, NullPointer, ::testing::ValuesIn(null_cases()), [](const auto& info) {
    return std::string(info.param.function->name) + "_Pointer" + std::to_string(info.param.null_at);
});

// A pointer the call does not read may be null: the plain write never reads
// its keys, a write of no bytes never reads its data.
TEST_F(CardLineTest, PointersACallDoesNotNeedMayBeNull) {
    reader().set_fallback(ok_reply());
    const std::array<unsigned char, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
    // The plain write with both key pointers null succeeds with 0.
    EXPECT_EQ(OrvelUpdBin(kPort, 0x00, 0, 0, 8, data.data(), nullptr, nullptr), 0);
    // A purse write of length 0 accepts null data and still succeeds.
    EXPECT_EQ(OrvelUpdBinPurse(kPort, 0x00, 0, 0, 0, nullptr), 0);
    // Zero-length transfers with a null buffer give true, the success value.
    EXPECT_TRUE(COM_Write(kPort, nullptr, 0));
    EXPECT_TRUE(COM_Read(kPort, nullptr, 0));
    // A conversion of nothing reads no source; its terminator still goes out.
    std::array<unsigned char, 2> terminated{0xEE, 0xEE};
    // With a length of 0 the source is not read, but byte 0 of the destination is set to the
    // terminator.
    HexStr_To_Ascii(terminated.data(), nullptr, 0);
    EXPECT_EQ(terminated[0], 0x00);
    std::array<char, 2> text{'x', 'x'};
    // A negative length is handled like zero: the destination still gets its terminator at index
    // 0.
    Ascii_To_HexStr(text.data(), nullptr, -3);
    EXPECT_EQ(text[0], '\0');
    // Both pointers null with length 0: the test passes as long as these calls return.
    Bcd_To_Ascii(nullptr, nullptr, 0);
    Ascii_To_Bcd(nullptr, nullptr, 0);
}

}  // namespace
}  // namespace card_test
