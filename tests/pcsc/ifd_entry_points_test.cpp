// The driver's entry points as pcscd calls them: the built module loaded
// with dlopen, talking to the simulated reader over a pseudo-terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ifd_driver.h"
#include "sim/simulator.h"
#include "tarvex.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::driver;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The ATR that the default simulated card answers with, compared byte for byte after each
// successful power-up.
const Bytes kSimAtr = {0x3B, 0x04, 0x53, 0x49, 0x4D, 0x31};
constexpr DWORD kT0 = 0;                           // SCARD_IO_HEADER's T=0
constexpr const char* kQuick = ":9600-8N1-100ms";  // a one-byte read waits at most 600 ms
// Two one-byte read time-outs of 600 ms each: at least 1200 ms must pass before a silent reader is
// reported.
constexpr milliseconds kQuickSilence{2 * (500 + 100)};
// Not late: far beyond any delay of a loaded machine, far below a hang.
constexpr milliseconds kLateMargin{10000};

// The response code together with the bytes the driver reported, cut to the caller's capacity.
struct Exchange {
    RESPONSECODE rc;
    Bytes answer;
};

// ---- Fixture: a simulator behind a link that the test can point elsewhere -----

class IfdEntryPoints : public testing::Test {
protected:
    // Each test gets a fresh directory holding a symlink named "reader" that points at the
    // simulator's pseudo-terminal. A test can then restart the simulator and have the same device
    // name reach the new one.
    void SetUp() override {
        char pattern[] = "/tmp/gcr400-ifd-test.XXXXXX";
        // mkdtemp fills in the XXXXXX in place and returns null on failure; the ASSERT ends the
        // test before any path is used.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        link_ = dir_ / "reader";
        start_simulator();
        // The counter is shared by all tests, and each test takes the next step: the first gets
        // 0x20000, the next 0x30000. Tests that run in one process share the one driver instance,
        // so this keeps a test from meeting a LUN that an earlier test left open.
        static DWORD next_lun = 0x10000;
        lun_ = next_lun += 0x10000;
    }

    void TearDown() override {
        // Closing comes first, while the simulator still runs. Its result is ignored because the
        // test may already have closed the LUN or may never have opened it.
        driver().close(lun_);
        sim_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Assigning to sim_ destroys any earlier simulator. The old link is removed first because
    // create_symlink fails on an existing path, and remove simply returns false when there is
    // none.
    void start_simulator(sim::SimulatorOptions options = {}) {
        sim_ = std::make_unique<sim::Simulator>(std::move(options));
        std::filesystem::remove(link_);
        std::filesystem::create_symlink(sim_->slave_path(), link_);
    }

    // The device name is the link's path followed by the line settings, for example
    // ".../reader:9600-8N1-100ms". The const_cast is there only because the entry point takes a
    // non-const char*.
    RESPONSECODE open(const std::string& settings = kQuick) {
        const std::string name = link_.string() + settings;
        return driver().create_by_name(lun_, const_cast<char*>(name.c_str()));
    }

    // length goes in as the buffer's capacity and comes back as the ATR's size. The copy uses the
    // returned value, so an empty ATR gives an empty vector.
    RESPONSECODE power_up(Bytes* atr = nullptr) {
        std::array<UCHAR, MAX_ATR_SIZE> buffer{};
        DWORD length = buffer.size();
        const RESPONSECODE rc = driver().power(lun_, IFD_POWER_UP, buffer.data(), &length);
        if (atr) *atr = Bytes(buffer.begin(), buffer.begin() + length);
        return rc;
    }

    Exchange transmit(const Bytes& apdu, DWORD capacity = MAX_BUFFER_SIZE) {
        // The buffer is capacity+1 bytes of 0xEE, and the last one is never offered to the driver.
        // If it changes, the driver wrote past the length it was given.
        std::vector<UCHAR> rx(capacity + 1, 0xEE);  // one guard byte behind
        DWORD length = capacity;
        SCARD_IO_HEADER send{kT0, 0};
        // The protocol is preset to 99 so that finding kT0 there after success proves the driver
        // filled it in.
        SCARD_IO_HEADER receive{99, 0};
        const RESPONSECODE rc = driver().transmit(lun_, send, const_cast<UCHAR*>(apdu.data()),
                                                  static_cast<DWORD>(apdu.size()), rx.data(), &length, &receive);
        EXPECT_EQ(rx[capacity], 0xEE) << "wrote beyond the receive buffer";
        EXPECT_LE(length, capacity);
        if (rc == IFD_SUCCESS) {
            EXPECT_EQ(receive.Protocol, kT0);
        }
        // Trimming to min(length, capacity) keeps a wrong length from reading outside rx; the
        // separate EXPECT_LE still reports it.
        return {rc, Bytes(rx.begin(), rx.begin() + std::min(length, capacity))};
    }

    // Checks the response code against the expected one and returns at most as many bytes as the
    // 64-byte buffer holds.
    Bytes capability(DWORD tag, RESPONSECODE expected = IFD_SUCCESS) {
        std::array<UCHAR, 64> value{};
        DWORD length = value.size();
        EXPECT_EQ(driver().get_capabilities(lun_, tag, &length, value.data()), expected);
        return Bytes(value.begin(), value.begin() + std::min<DWORD>(length, value.size()));
    }

    // Returns 0 when no frame has been seen; otherwise the reader command byte of the last frame
    // the simulator parsed.
    std::uint8_t last_reader_command() const {
        const auto frames = sim_->frames();
        return frames.empty() ? 0 : frames.back().parsed.reader_command();
    }

    Bytes card_file(std::uint16_t id) const { return sim_->card().files.at(id).contents; }

    std::filesystem::path dir_;
    std::filesystem::path link_;
    std::unique_ptr<sim::Simulator> sim_;
    DWORD lun_ = 0;
};

// a is taken by value, so callers can pass temporaries and brace lists without copying them twice.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- Power and capabilities ----------------------------------------------------

TEST_F(IfdEntryPoints, PowerUpGivesTheReadersAtr) {
    ASSERT_EQ(open(), IFD_SUCCESS);
    // Before power-up the ATR capability succeeds with zero length, and no error is reported.
    EXPECT_EQ(capability(TAG_IFD_ATR), Bytes{}) << "no ATR before the card is powered";
    Bytes atr;
    ASSERT_EQ(power_up(&atr), IFD_SUCCESS);
    EXPECT_EQ(atr, kSimAtr);
    EXPECT_EQ(last_reader_command(), sim::kReaderPowerUp);
    EXPECT_EQ(capability(TAG_IFD_ATR), kSimAtr);
    EXPECT_EQ(capability(SCARD_ATTR_ATR_STRING), kSimAtr);
    // The current protocol comes back as a raw DWORD in host byte order, so the expected bytes are
    // copied out of one with memcpy.
    const DWORD t0 = SCARD_PROTOCOL_T0;
    Bytes protocol(sizeof t0);
    std::memcpy(protocol.data(), &t0, sizeof t0);
    EXPECT_EQ(capability(SCARD_ATTR_CURRENT_PROTOCOL_TYPE), protocol);
    EXPECT_EQ(capability(TAG_IFD_SLOTS_NUMBER), Bytes{1});
    EXPECT_EQ(capability(TAG_IFD_SIMULTANEOUS_ACCESS), Bytes{16});
    EXPECT_EQ(capability(TAG_IFD_THREAD_SAFE), Bytes{1});
    // Only the IFD_ERROR_TAG result matters here; capability() checks it, and its returned bytes
    // are ignored.
    capability(TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, IFD_ERROR_TAG);

    std::array<UCHAR, 4> small{};
    DWORD length = small.size();
    // The 6-byte ATR does not fit in 4 bytes: the call fails and the length is set to 0, not to
    // the size that would have been needed.
    EXPECT_EQ(driver().get_capabilities(lun_, TAG_IFD_ATR, &length, small.data()), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 0u);
    // Reset is a power-up of the powered card.
    length = small.size();
    EXPECT_EQ(driver().power(lun_, IFD_RESET, small.data(), &length), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 0u);
    // Two frames in all, the first power-up and this reset: the reset reached the reader even
    // though its ATR could not be handed back.
    EXPECT_EQ(sim_->frames().size(), 2u);
    // Without a buffer for it the ATR is not written, nor its length claimed.
    length = small.size();
    EXPECT_EQ(driver().power(lun_, IFD_POWER_UP, nullptr, &length), IFD_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(capability(TAG_IFD_ATR), kSimAtr);
}

// An empty answer-to-reset from the reader still counts as a successful power-up. The driver
// substitutes 3B 00 and logs a line on stderr.
TEST_F(IfdEntryPoints, ReplyWithoutAtrGivesTheMinimalOne) {
    sim::SimulatorOptions options;
    options.card.answer_to_reset.clear();
    start_simulator(std::move(options));
    ASSERT_EQ(open(), IFD_SUCCESS);
    Bytes atr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(power_up(&atr), IFD_SUCCESS);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(atr, (Bytes{0x3B, 0x00}));
    EXPECT_NE(log.find("the power-up reply carries no ATR; clients get 3B 00"), std::string::npos) << log;
}

struct MalformedAtrCase {
    const char* name;
    Bytes given;
};

class IfdMalformedAtrs : public IfdEntryPoints, public testing::WithParamInterface<MalformedAtrCase> {};

// In each case the power-up succeeds and both the power call and TAG_IFD_ATR give 3B 00 instead of
// the given bytes. The log names the ATR as malformed, and a READ BINARY afterwards shows the card
// is powered.
TEST_P(IfdMalformedAtrs, GiveAWellFormedOneAndALogLine) {
    sim::SimulatorOptions options;
    options.card.answer_to_reset = GetParam().given;
    start_simulator(std::move(options));
    ASSERT_EQ(open(), IFD_SUCCESS);
    Bytes atr;
    testing::internal::CaptureStderr();  // outside pcscd the log goes there
    ASSERT_EQ(power_up(&atr), IFD_SUCCESS);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(atr, (Bytes{0x3B, 0x00}));
    EXPECT_EQ(capability(TAG_IFD_ATR), (Bytes{0x3B, 0x00}));
    EXPECT_NE(log.find("is malformed"), std::string::npos) << log;
    EXPECT_NE(log.find("clients get 3B 00"), std::string::npos) << log;
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x04}).rc, IFD_SUCCESS) << "the card is powered all the same";
}

const MalformedAtrCase kMalformedAtrs[] = {
    {"TA1Missing", {0x3B, 0x10}},
    {"InterfaceAndHistoricalBytesMissing", {0x3B, 0x8F, 0x80}},
    {"T1WithoutCheckByte", {0x3B, 0x80, 0x01}},
};

// gtest accepts only letters, digits and underscores in parameter names, which the case names keep
// to.
INSTANTIATE_TEST_SUITE_P(Cases, IfdMalformedAtrs, testing::ValuesIn(kMalformedAtrs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IfdEntryPoints, PowerDownLeavesNoCardToTalkTo) {
    ASSERT_EQ(open(), IFD_SUCCESS);
    ASSERT_EQ(power_up(), IFD_SUCCESS);
    std::array<UCHAR, MAX_ATR_SIZE> atr{};
    // Filled with 0x55 beforehand, so the all-zero check below proves the driver cleared the whole
    // buffer on power-down.
    atr.fill(0x55);
    DWORD length = atr.size();
    ASSERT_EQ(driver().power(lun_, IFD_POWER_DOWN, atr.data(), &length), IFD_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(std::ranges::all_of(atr, [](UCHAR b) { return b == 0; }));
    EXPECT_EQ(last_reader_command(), sim::kReaderPowerDown);
    EXPECT_FALSE(sim_->card().powered);
    EXPECT_EQ(capability(TAG_IFD_ATR), Bytes{});
    // The reader refuses a card exchange now: an error of the transport.
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x04}).rc, IFD_COMMUNICATION_ERROR);
    // Presence still reports the card: the reader answers even though the card is unpowered.
    EXPECT_EQ(driver().presence(lun_), IFD_ICC_PRESENT);
    // Seven matches none of the power actions, so the call is refused, here even with null buffer
    // and length.
    EXPECT_EQ(driver().power(lun_, 7, nullptr, nullptr), IFD_NOT_SUPPORTED);
}

// ---- APDUs: the T=0 case split on the line ----------------------------------

struct ApduCase {
    // Also used as the gtest parameter name.
    const char* name;
    Bytes apdu;
    std::uint8_t reader_command;  // what went on the line
    // The card's answer, from the freshly reset card (current file 0003).
    std::function<Bytes(const sim::CardState&)> answer;
};

class IfdApdus : public IfdEntryPoints, public testing::WithParamInterface<ApduCase> {};

// The expected answer to a READ BINARY: the first n bytes of the card's data file, taken from the
// simulator's state.
Bytes file_part(const sim::CardState& card, std::size_t n) {
    const Bytes& data = card.files.at(sim::kFileCardData).contents;
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
}

// Exactly two frames must reach the reader, the power-up and one exchange. That shows the driver
// sent each APDU in a single frame and issued no GET RESPONSE of its own.
TEST_P(IfdApdus, GoThroughAsTheCardAnswers) {
    const ApduCase& c = GetParam();
    ASSERT_EQ(open(), IFD_SUCCESS);
    ASSERT_EQ(power_up(), IFD_SUCCESS);
    const Exchange result = transmit(c.apdu);
    ASSERT_EQ(result.rc, IFD_SUCCESS);
    EXPECT_EQ(result.answer, c.answer(sim_->card()));
    const auto frames = sim_->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames.back().parsed.reader_command(), c.reader_command);
}

// Commands that carry data or no length byte go as kReaderCardInput, and those with only an Le go
// as kReaderCardOutput. Case 4 goes as card input and returns the same 61 06 as Case 3.
const ApduCase kApduCases[] = {
    {"Case1",
     {0x80, 0x14, 0x12, 0x34},
     sim::kReaderCardInput,
     [](auto&) {
         return Bytes{0x61, 0x02};
     }},
    {"Case2",
     {0x00, 0xB0, 0x00, 0x00, 0x04},
     sim::kReaderCardOutput,
     [](auto& card) {
         return concat(file_part(card, 4), {0x90, 0x00});
     }},
    {"Case2ByShortId",
     {0x00, 0xB0, 0x83, 0x00, 0x10},
     sim::kReaderCardOutput,
     [](auto& card) {
         // Under ISO 7816-4, P1 83 selects short file id 3, the file the fresh card has current,
         // so the answer is again its leading bytes, here 16.
         return concat(file_part(card, 16), {0x90, 0x00});
     }},
    {"Case3",
     {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01},
     sim::kReaderCardInput,
     [](auto&) {
         return Bytes{0x61, 0x06};
     }},
    // Case 4: the answer as the card gave it; GET RESPONSE is the caller's.
    {"Case4",
     {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01, 0x06},
     sim::kReaderCardInput,
     [](auto&) {
         return Bytes{0x61, 0x06};
     }},
    // The card's refusals (reader status 0xE7) are status words.
    {"WrongLength",
     {0x00, 0xB0, 0x00, 0x00, 0x20},
     sim::kReaderCardOutput,
     [](auto&) {
         // The card's 6C refusal arrives as a two-byte answer with IFD_SUCCESS, not as a transport
         // error.
         return Bytes{0x6C, 0x10};
     }},
    {"UnknownInstruction",
     {0x00, 0x7E, 0x00, 0x00},
     sim::kReaderCardInput,
     [](auto&) {
         return Bytes{0x6D, 0x00};
     }},
    // Bytes of no ISO case go as they stand, and the card judges them.
    {"LcDisagrees",
     {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F},
     sim::kReaderCardInput,
     [](auto&) {
         // Six bytes: a header with Lc 02 but only one data byte behind it.
         return Bytes{0x67, 0x00};
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, IfdApdus, testing::ValuesIn(kApduCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IfdEntryPoints, GetResponseFetchesWhatTheSelectionLeft) {
    ASSERT_EQ(open(), IFD_SUCCESS);
    ASSERT_EQ(power_up(), IFD_SUCCESS);
    // SELECT with Le 00 leaves six bytes waiting (61 06). The driver hands that status back
    // untouched, and the caller's GET RESPONSE with Le 06 fetches the six bytes followed by 90 00.
    ASSERT_EQ(transmit({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01, 0x00}).answer, (Bytes{0x61, 0x06}));
    EXPECT_EQ(transmit({0x00, 0xC0, 0x00, 0x00, 0x06}).answer, (Bytes{0x3F, 0x01, 0x38, 0x00, 0x00, 0x00, 0x90, 0x00}));
}

TEST_F(IfdEntryPoints, GetResponseWithTheCommandsClass) {
    // As javax.smartcardio sends it by itself after 61 xx: CLA 80 for a CLA
    // 80 command.
    ASSERT_EQ(open(), IFD_SUCCESS);
    ASSERT_EQ(power_up(), IFD_SUCCESS);
    // Four data bytes and no Le give 61 04. The GET RESPONSE then keeps CLA 80, and the driver
    // passes it as it stands.
    ASSERT_EQ(transmit({0x80, 0x32, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}).answer, (Bytes{0x61, 0x04}));
    EXPECT_EQ(transmit({0x80, 0xC0, 0x00, 0x00, 0x04}).answer, (Bytes{0x00, 0x00, 0x03, 0xE8, 0x90, 0x00}));
}

// ---- The debit: ten bytes in the card's own layout, sent as they stand ------

struct DebitCase {
    const char* name;
    std::uint8_t cla;
    std::uint32_t amount;
    Bytes data;
};

class IfdDebits : public IfdEntryPoints, public testing::WithParamInterface<DebitCase> {};

TEST_P(IfdDebits, GoWholeWhateverTheyReadLike) {
    const DebitCase& c = GetParam();
    sim::SimulatorOptions options;
    // The card starts with the largest balance, so even the OfMost amount can be debited.
    options.card.balance = sim::kMaxBalance;
    start_simulator(std::move(options));
    ASSERT_EQ(open(), IFD_SUCCESS);
    ASSERT_EQ(power_up(), IFD_SUCCESS);
    // CLA 34 00, the amount (most significant byte first), the data: as OrvelDebit sends it.
    const Bytes apdu = concat({c.cla, 0x34, 0x00, static_cast<std::uint8_t>(c.amount >> 16),
                               static_cast<std::uint8_t>(c.amount >> 8), static_cast<std::uint8_t>(c.amount)},
                              c.data);
    const Exchange result = transmit(apdu);
    ASSERT_EQ(result.rc, IFD_SUCCESS);
    EXPECT_EQ(result.answer, (Bytes{0x61, 0x04})) << "the card took the debit";
    // On the line the ten bytes follow a fixed three-byte prefix, unchanged.
    EXPECT_EQ(sim_->frames().back().parsed.block, concat({0x60, 0x0B, 0xDA}, apdu));
    // The balance falls by exactly the amount, so the card read the three amount bytes as they
    // were built above.
    EXPECT_EQ(sim_->card().balance, sim::kMaxBalance - c.amount);
}

const Bytes kZeros = {0x00, 0x00, 0x00, 0x00};
const Bytes kOnes = {0xFF, 0xFF, 0xFF, 0xFF};

const DebitCase kDebits[] = {
    {"Of0", 0x80, 0, kZeros},
    {"Of1", 0x80, 1, kZeros},
    {"Of1000", 0x80, 1000, kZeros},
    {"Of1024", 0x80, 1024, kOnes},
    {"Of1280", 0x80, 1280, kOnes},
    {"OfMost", 0x80, 0xFFFFFF, kOnes},
    {"LookingLikeExtendedLength", 0x80, 0x010000, {0x03, 0x00, 0x00, 0x00}},
    {"WithClass00", 0x00, 1024, kZeros},
};

INSTANTIATE_TEST_SUITE_P(Cases, IfdDebits, testing::ValuesIn(kDebits),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    Bytes apdu;
    RESPONSECODE rc;
};

class IfdRefusedApdus : public IfdEntryPoints, public testing::WithParamInterface<RefusedCase> {};

// The exchange count is taken before the call. The driver must refuse without a frame reaching the
// simulator, and the READ BINARY after it shows that no stray bytes are left on the line.
TEST_P(IfdRefusedApdus, SendNothing) {
    const RefusedCase& c = GetParam();
    ASSERT_EQ(open(), IFD_SUCCESS);
    ASSERT_EQ(power_up(), IFD_SUCCESS);
    const std::size_t before = sim_->exchange_count();
    const Exchange result = transmit(c.apdu);
    EXPECT_EQ(result.rc, c.rc);
    EXPECT_TRUE(result.answer.empty());
    std::this_thread::sleep_for(milliseconds(50));  // a frame would have arrived by now
    EXPECT_EQ(sim_->exchange_count(), before);
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x02}).rc, IFD_SUCCESS) << "the line is still in step";
}

// UPDATE BINARY of lc bytes into the data file (short id 4).
Bytes write_apdu(std::size_t lc) {
    // The vector is 5+lc bytes of 0x42, and the header overwrites the first five: lc 118 gives 123
    // bytes.
    Bytes apdu(5 + lc, 0x42);
    const std::array<std::uint8_t, 5> header = {0x00, 0xD6, 0x84, 0x00, static_cast<std::uint8_t>(lc)};
    std::ranges::copy(header, apdu.begin());
    return apdu;
}

// A 123-byte APDU (lc 118) is the largest that fits a block, so lc 119, or 118 with two trailing
// bytes, is refused before sending. Only the two-byte input, too short for a header, is a
// communication error and not IFD_NOT_SUPPORTED.
const RefusedCase kRefusedCases[] = {
    {"DataBeyondOneBlock", write_apdu(119), IFD_NOT_SUPPORTED},
    {"NoCaseBeyondOneBlock", concat(write_apdu(118), {0x00, 0x00}), IFD_NOT_SUPPORTED},
    {"LeBeyondOneReply", {0x00, 0xB0, 0x00, 0x00, 122}, IFD_NOT_SUPPORTED},
    {"ExtendedLength", {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}, IFD_NOT_SUPPORTED},
    {"ExtendedLengthWithData", {0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB}, IFD_NOT_SUPPORTED},
    {"NotAnApdu", {0x00, 0xB0}, IFD_COMMUNICATION_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Cases, IfdRefusedApdus, testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IfdEntryPoints, LargestBlockGoesThrough) {
    ASSERT_EQ(open(), IFD_SUCCESS);
    ASSERT_EQ(power_up(), IFD_SUCCESS);
    // 118 bytes into the 64-byte data file are too many for it, but the
    // block is whole: the card answers.
    const Exchange result = transmit(write_apdu(118));
    EXPECT_EQ(result.rc, IFD_SUCCESS);
    EXPECT_EQ(result.answer.size(), 2u);
    // 126 bytes: the 123-byte APDU plus the same three-byte prefix the debit frame shows.
    EXPECT_EQ(sim_->frames().back().parsed.block.size(), 126u);
}

TEST_F(IfdEntryPoints, TransmitArgumentsAreChecked) {
    ASSERT_EQ(open(), IFD_SUCCESS);
    ASSERT_EQ(power_up(), IFD_SUCCESS);
    // An answer larger than the caller's buffer: nothing written beyond it.
    const Exchange small = transmit({0x00, 0xB0, 0x00, 0x00, 0x04}, 5);
    EXPECT_EQ(small.rc, IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(small.answer.empty());

    Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x04};
    std::array<UCHAR, 16> rx{};
    SCARD_IO_HEADER t0{kT0, 0};
    // A null RxLength fails outright, so the driver has no length to write.
    EXPECT_EQ(driver().transmit(lun_, t0, apdu.data(), 5, rx.data(), nullptr, nullptr), IFD_COMMUNICATION_ERROR);
    DWORD length = rx.size();
    EXPECT_EQ(driver().transmit(lun_, t0, nullptr, 5, rx.data(), &length, nullptr), IFD_COMMUNICATION_ERROR);
    // With a null command the length is still set to 0.
    EXPECT_EQ(length, 0u);
    length = rx.size();
    EXPECT_EQ(driver().transmit(lun_, t0, apdu.data(), 5, nullptr, &length, nullptr), IFD_COMMUNICATION_ERROR);
    length = rx.size();
    SCARD_IO_HEADER t1{1, 0};
    // A T=1 header is refused before any frame goes out.
    EXPECT_EQ(driver().transmit(lun_, t1, apdu.data(), 5, rx.data(), &length, nullptr), IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(sim_->frames().size(), 2u) << "only the power-up and the exchange that did not fit went out";
    // Without RecvPci it still works.
    length = rx.size();
    EXPECT_EQ(driver().transmit(lun_, t0, apdu.data(), 5, rx.data(), &length, nullptr), IFD_SUCCESS);
    // Six bytes: four from the file and 90 00.
    EXPECT_EQ(length, 6u);
}

// ---- Silence and unplugging ------------------------------------------------------

TEST_F(IfdEntryPoints, SilentReaderTimesOutThenComesBack) {
    ASSERT_EQ(open(), IFD_SUCCESS);
    ASSERT_EQ(power_up(), IFD_SUCCESS);
    // The fault hits the next exchange, the one this transmit starts.
    sim_->inject(sim_->exchange_count() + 1, sim::Fault::no_reply());
    const auto start = Clock::now();
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x04}).rc, IFD_RESPONSE_TIMEOUT);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, kQuickSilence) << "two full read time-outs";
    // The upper bound catches a hang without failing on a slow machine.
    EXPECT_LT(waited, kQuickSilence + kLateMargin);
    EXPECT_EQ(capability(TAG_IFD_ATR), Bytes{}) << "the card's power is not known any more";

    // One error first, so that pcscd forgets the card; then a power-down
    // probe, answered: the reader is back.
    const std::size_t before = sim_->exchange_count();
    // After the error, the first presence call reports it and sends nothing. The second sends a
    // power-down probe, which the injected fault leaves unanswered. The third probe is answered,
    // so the card is reported again and has to be powered up anew.
    EXPECT_EQ(driver().presence(lun_), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(sim_->exchange_count(), before) << "the first report sends nothing";
    sim_->inject(before + 1, sim::Fault::no_reply());
    EXPECT_EQ(driver().presence(lun_), IFD_COMMUNICATION_ERROR) << "probe unanswered";
    EXPECT_EQ(driver().presence(lun_), IFD_ICC_PRESENT);
    EXPECT_EQ(last_reader_command(), sim::kReaderPowerDown);
    Bytes atr;
    ASSERT_EQ(power_up(&atr), IFD_SUCCESS);
    EXPECT_EQ(atr, kSimAtr);
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x04}).rc, IFD_SUCCESS);
}

TEST_F(IfdEntryPoints, RefusingReaderIsATransportError) {
    ASSERT_EQ(open(), IFD_SUCCESS);
    ASSERT_EQ(power_up(), IFD_SUCCESS);
    // Any reader status other than those the driver accepts makes the exchange a transport error,
    // yet presence still finds the reader.
    sim_->inject(sim_->exchange_count() + 1, sim::Fault::reader_status(0xF1));
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x04}).rc, IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver().presence(lun_), IFD_ICC_PRESENT) << "a reader that refuses is there";
    sim_->inject(sim_->exchange_count() + 1, sim::Fault::reader_status(0xE7));
    // Status 0xE7, which during an APDU carries a card refusal, makes a power-up fail.
    EXPECT_EQ(power_up(), IFD_ERROR_POWER_ACTION) << "powering needs reader status 0x00";
}

TEST_F(IfdEntryPoints, UnpluggedReaderFailsAtOnceAndComesBack) {
    // With a 5 s time-out, waiting for the line would take over 10 s.
    ASSERT_EQ(open(":9600-8N1-5000ms"), IFD_SUCCESS);
    ASSERT_EQ(power_up(), IFD_SUCCESS);
    // Below a single 5 s read time-out, so each call must notice the hang-up and not wait it out.
    constexpr milliseconds kAtOnce{5000};
    sim_.reset();  // the master side closes: the line hangs up

    auto start = Clock::now();
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x04}).rc, IFD_COMMUNICATION_ERROR);
    EXPECT_LT(Clock::now() - start, kAtOnce);
    start = Clock::now();
    EXPECT_EQ(driver().presence(lun_), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(power_up(), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver().presence(lun_), IFD_COMMUNICATION_ERROR);
    EXPECT_LT(Clock::now() - start, kAtOnce);

    // The device comes back under the same name.
    start_simulator();
    EXPECT_EQ(driver().presence(lun_), IFD_ICC_PRESENT);
    Bytes atr;
    ASSERT_EQ(power_up(&atr), IFD_SUCCESS);
    EXPECT_EQ(atr, kSimAtr);
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x04}).rc, IFD_SUCCESS);
}

TEST_F(IfdEntryPoints, HangUpIsSeenByPresenceAlone) {
    ASSERT_EQ(open(":9600-8N1-5000ms"), IFD_SUCCESS);
    ASSERT_EQ(power_up(), IFD_SUCCESS);
    EXPECT_EQ(driver().presence(lun_), IFD_ICC_PRESENT);
    sim_.reset();
    const auto start = Clock::now();
    // No transmit comes first: presence alone sees the hang-up in under the 5 s time-out and
    // forgets the ATR.
    EXPECT_EQ(driver().presence(lun_), IFD_COMMUNICATION_ERROR);
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
    EXPECT_EQ(capability(TAG_IFD_ATR), Bytes{});
}

// ---- Channels ------------------------------------------------------------------------

TEST_F(IfdEntryPoints, ComNumberByChannelIdAndByName) {
    constexpr int kPort = 150;
    sim_->map_port(kPort);
    // The channel id is taken as the COM number, here port 150, which map_port has tied to the
    // simulator.
    ASSERT_EQ(driver().create(lun_, kPort), IFD_SUCCESS);
    EXPECT_TRUE(IsOpened(kPort));
    EXPECT_EQ(power_up(), IFD_SUCCESS);
    const DWORD other = lun_ + 1;
    // A second LUN cannot open a port that another LUN holds.
    EXPECT_EQ(driver().create_by_name(other, const_cast<char*>("COM150:")), IFD_COMMUNICATION_ERROR)
        << "another reader's port";
    ASSERT_EQ(driver().close(lun_), IFD_SUCCESS);
    EXPECT_FALSE(IsOpened(kPort));
    EXPECT_EQ(last_reader_command(), sim::kReaderPowerDown) << "closing powers the card down";
    ASSERT_EQ(driver().create_by_name(lun_, const_cast<char*>("COM150:9600-8N1")), IFD_SUCCESS);
    EXPECT_EQ(power_up(), IFD_SUCCESS);
    // Removes the port's environment variable so later tests in the process do not inherit it.
    unsetenv("TARVEX_COM150");
}

TEST_F(IfdEntryPoints, ClosingFreesTheLine) {
    ASSERT_EQ(open(), IFD_SUCCESS);
    // Opening a LUN that is already open fails, and the first channel stays intact.
    EXPECT_EQ(driver().create_by_name(lun_, const_cast<char*>((link_.string() + kQuick).c_str())),
              IFD_COMMUNICATION_ERROR)
        << "the LUN is taken";
    ASSERT_EQ(driver().close(lun_), IFD_SUCCESS);
    // A second close of the same LUN is an error.
    EXPECT_EQ(driver().close(lun_), IFD_COMMUNICATION_ERROR);
    // The tty is free again for anyone.
    sim_->map_port(151);
    // After the close, port 151, tied to the same simulator, opens through the library directly,
    // so the driver no longer holds the tty.
    COM_Initialize(151, 9600, 8, 'N', 1, 100);
    EXPECT_EQ(COM_Open(151), 1);
    COM_Close(151);
    unsetenv("TARVEX_COM151");
}

struct BadNameCase {
    const char* name;
    // Builds the device name from the fixture's link path, so cases can name a missing neighbour
    // of a real device.
    std::function<std::string(const std::string& link)> device_name;
};

class IfdBadNames : public IfdEntryPoints, public testing::WithParamInterface<BadNameCase> {};

TEST_P(IfdBadNames, AreRefused) {
    const std::string name = GetParam().device_name(link_.string());
    EXPECT_EQ(driver().create_by_name(lun_, const_cast<char*>(name.c_str())), IFD_COMMUNICATION_ERROR);
    // Presence on the same LUN fails too, so a refused create left no half-made channel behind.
    EXPECT_EQ(driver().presence(lun_), IFD_COMMUNICATION_ERROR) << "no channel was made";
}

const BadNameCase kBadNames[] = {
    {"Empty", [](auto&) { return std::string(); }},
    {"RelativePath", [](auto&) { return std::string("ttyS0:9600"); }},
    {"ComBeyondTable", [](auto&) { return std::string("COM201:"); }},
    {"NoSuchDevice", [](auto& link) { return link + "-missing:9600"; }},
    {"NotATty", [](auto&) { return std::string("/dev/null"); }},
    // A pseudo-terminal carries 8 bits without parity only.
    {"SettingsTheLineRefuses", [](auto& link) { return link + ":9600-7E1"; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, IfdBadNames, testing::ValuesIn(kBadNames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IfdEntryPoints, NullNameAndChannelOutsideTable) {
    EXPECT_EQ(driver().create_by_name(lun_, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver().create(lun_, 201), IFD_COMMUNICATION_ERROR);
    // 0xFFFFFFFF must be refused as a number and not wrap into the table.
    EXPECT_EQ(driver().create(lun_, 0xFFFFFFFF), IFD_COMMUNICATION_ERROR);
}

TEST_F(IfdEntryPoints, UnknownLunIsAnError) {
    // This LUN is never opened in this test. Every entry point refuses it, and power and transmit
    // also zero the caller's length.
    const DWORD unknown = 0x7FFF0000;
    std::array<UCHAR, 64> buffer{};
    DWORD length = buffer.size();
    SCARD_IO_HEADER t0{kT0, 0};
    Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x04};
    EXPECT_EQ(driver().presence(unknown), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver().power(unknown, IFD_POWER_UP, buffer.data(), &length), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(length, 0u);
    length = buffer.size();
    EXPECT_EQ(driver().transmit(unknown, t0, apdu.data(), 5, buffer.data(), &length, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(length, 0u);
    length = buffer.size();
    EXPECT_EQ(driver().get_capabilities(unknown, TAG_IFD_ATR, &length, buffer.data()), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver().set_protocol(unknown, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver().close(unknown), IFD_COMMUNICATION_ERROR);
}

TEST_F(IfdEntryPoints, ProtocolAndControl) {
    ASSERT_EQ(open(), IFD_SUCCESS);
    // T=0 without negotiation is accepted. T=1 is refused, and so is any PTS request, even for
    // T=0.
    EXPECT_EQ(driver().set_protocol(lun_, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(driver().set_protocol(lun_, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(driver().set_protocol(lun_, SCARD_PROTOCOL_T0, IFD_NEGOTIATE_PTS1, 0x13, 0, 0), IFD_NOT_SUPPORTED);
    UCHAR value = 1;
    EXPECT_EQ(driver().set_capabilities(lun_, TAG_IFD_ATR, 1, &value), IFD_ERROR_TAG);
    std::array<UCHAR, 8> rx{};
    // Preset to 99 so that reading 0 afterwards proves the driver cleared it.
    DWORD returned = 99;
    UCHAR command[] = {0x01};
    EXPECT_EQ(driver().control(lun_, 0x42000C00, command, 1, rx.data(), rx.size(), &returned), IFD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(driver().control(lun_, 0x42000C00, nullptr, 0, nullptr, 0, nullptr), IFD_ERROR_NOT_SUPPORTED);
    // No power-up ran in this test, and none of these calls sent a frame to the reader.
    EXPECT_EQ(sim_->exchange_count(), 0u);
}

}  // namespace
