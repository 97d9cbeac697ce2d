// The replay engine on records built in memory the way the spy writes them:
// which exchanges it finds (with the line's faults that day), how it times
// the replies, and how it reports an application that parts from the record.
#include <gtest/gtest.h>

#include <trace/spy_record.h>
#include <trace/spy_record_builder.h>

#include <chrono>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/card.h"
#include "sim/replay.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using sim::DivergenceMode;
using sim::Replayer;
using sim::ReplyEnding;
using trace::spy::Function;

// Port of every call unless one is given; the divergence text in ReplayDivergence names it.
constexpr int kPort = 3;
// Record times are in nanoseconds, and the maker works in milliseconds.
constexpr std::uint64_t kMs = 1'000'000;

// The requests and replies of a short session, on the line.
const Bytes kPowerUp = trace::spy::wire_frame(Bytes{0x6E, 0x02, 0x00, 0x00});
// Each constant is a frame as it crosses the line, built by wire_frame from the block's bytes.
const Bytes kGetInfo = trace::spy::wire_frame(Bytes{0xDB, 0x80, 0xC0, 0x02, 0xA1, 0x08});
const Bytes kAtrReply = trace::spy::wire_frame(Bytes{0x00, 0x3B, 0x04, 0x53, 0x49, 0x4D, 0x31});
const Bytes kInfoReply =
    trace::spy::wire_frame(Bytes{0x00, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x90, 0x00});

// A record file built call by call, with the clock in milliseconds.
class RecordMaker {
public:
    // The file starts with the record header; every call then appends one built record, so call
    // numbers follow the order of calls here.
    RecordMaker() : file_(trace::spy::header_bytes()) {}

    // A write lasts 1 ms, and its count is the frame size.
    RecordMaker& write(const Bytes& frame, std::uint64_t at_ms, bool ok = true, int port = kPort) {
        return add(Function::COM_Write, at_ms, at_ms + 1, ok, port, frame, {}, static_cast<std::int64_t>(frame.size()));
    }
    // A read that began at from_ms and ended at to_ms with `got`.
    RecordMaker& read(const Bytes& got, std::uint64_t from_ms, std::uint64_t to_ms, bool ok = true,
                      std::int64_t wanted = 0, int port = kPort) {
        // A wanted count of 0 means the size of `got`; failing reads pass 1 or more to show they
        // were waiting for characters.
        return add(Function::COM_Read, from_ms, to_ms, ok, port, {}, got,
                   wanted != 0 ? wanted : static_cast<std::int64_t>(got.size()));
    }
    // Each character of `reply` read alone, one every `each_ms` from at_ms.
    RecordMaker& read_each(const Bytes& reply, std::uint64_t at_ms, std::uint64_t each_ms = 1) {
        // Start and end of each read are the same instant, i characters times each_ms after at_ms.
        for (std::size_t i = 0; i < reply.size(); ++i) read(Bytes{reply[i]}, at_ms + i * each_ms, at_ms + i * each_ms);
        return *this;
    }
    // COM_Initialize with T, the read time-out's constant part.
    RecordMaker& init(std::int64_t timeout_ms) { return settings(Function::COM_Initialize, timeout_ms, 0); }
    // COM_Setting on the open port with T, and its result (1 applied).
    RecordMaker& setting(std::int64_t timeout_ms, std::int64_t result) {
        return settings(Function::COM_Setting, timeout_ms, result);
    }
    // Argument order is port, baud, data bits, parity, stop bits, then the time-out; the record
    // carries no times.
    RecordMaker& settings(Function function, std::int64_t timeout_ms, std::int64_t result) {
        trace::spy::RecordFields f;
        f.function = function;
        f.port = kPort;
        f.result = result;
        f.args = {kPort, 9600, 8, 'N', 1, timeout_ms};
        const Bytes r = trace::spy::build_record(f);
        file_.insert(file_.end(), r.begin(), r.end());
        return *this;
    }
    RecordMaker& purge(std::uint64_t at_ms, bool ok = true) {
        // A purge at a single instant; passing ok = false records it as failing.
        return add(Function::COM_RxBuffer_Clear, at_ms, at_ms, ok, kPort, {}, {}, 0);
    }
    // ACK_Check as the spy records it: the message it sends again after a
    // wrong answer, and the answer buffer after its last attempt.
    RecordMaker& ack_check(bool ok, std::uint8_t answer, std::uint64_t from_ms, std::uint64_t to_ms,
                           const Bytes& message = {}, bool answer_buffer = true) {
        trace::spy::RecordFields f;
        f.function = Function::ACK_Check;
        // The nested flag is consumed here, so nested() marks only the next call.
        f.flags = std::exchange(flags_, 0);
        f.started_ns = from_ms * kMs;
        f.ended_ns = to_ms * kMs;
        f.port = kPort;
        f.result = ok ? 1 : 0;
        const auto count = static_cast<std::int64_t>(message.size());
        // Second argument says whether a message is sent again, third whether the answer buffer is
        // recorded, fourth the message length.
        f.args = {kPort, count > 0 ? 1 : 0, answer_buffer ? 1 : 0, count};
        f.sent = message;
        // The answer byte comes first in the 4-byte buffer, the rest zeros.
        const Bytes after_last_attempt = {answer, 0, 0, 0};
        if (answer_buffer) f.received = after_last_attempt;
        const Bytes r = trace::spy::build_record(f);
        file_.insert(file_.end(), r.begin(), r.end());
        return *this;
    }
    // The next call is made by the library within another (ACK_Check's read).
    RecordMaker& nested() {
        flags_ = trace::spy::kNested;
        return *this;
    }
    Bytes bytes() const { return file_; }
    // Without a port, the script takes the first port written to, as OnePortIsTaken shows.
    sim::ReplayScript script(std::optional<int> port = std::nullopt) const {
        return sim::script_from_record(trace::spy::read_record_file(file_), port);
    }

private:
    RecordMaker& add(Function function, std::uint64_t from_ms, std::uint64_t to_ms, bool ok, int port,
                     const Bytes& sent, const Bytes& received, std::int64_t count) {
        trace::spy::RecordFields f;
        f.function = function;
        f.flags = std::exchange(flags_, 0);
        f.started_ns = from_ms * kMs;
        f.ended_ns = to_ms * kMs;
        f.port = port;
        f.result = ok ? 1 : 0;
        // Arguments are port, 1, then the count: the written size or the wanted size.
        f.args = {port, 1, count};
        f.sent = sent;
        f.received = received;
        const Bytes r = trace::spy::build_record(f);
        file_.insert(file_.end(), r.begin(), r.end());
        return *this;
    }
    Bytes file_;
    std::uint8_t flags_ = 0;
};

// All reply pieces of an exchange joined back into the characters read, dropping their timing.
Bytes joined(const sim::RecordedExchange& exchange) {
    Bytes all;
    for (const auto& piece : exchange.reply) all.insert(all.end(), piece.bytes.begin(), piece.bytes.end());
    return all;
}

// ---- What the record says happened on the line ----------------------------------

struct LineCase {
    // Each case adds calls after the power-up request, and states the ending and characters the
    // exchange must keep.
    const char* name;
    void (*record)(RecordMaker&);  // after the request written at 0 ms
    ReplyEnding ending;
    Bytes reply;  // the characters the application read
};

// The first 10 characters of the GET INFO reply: a reply that stopped partway.
const Bytes kCutInfo(kInfoReply.begin(), kInfoReply.begin() + 10);
Bytes corrupted_info() {
    Bytes b = kInfoReply;
    // One character of the reply replaced; the exchange still counts as complete and keeps the
    // corrupted bytes as read.
    b[6] = 'F';
    return b;
}

const LineCase kLineCases[] = {
    {"CleanReply", [](RecordMaker& m) { m.read_each(kInfoReply, 5); }, ReplyEnding::complete, kInfoReply},
    {"ReadWithinAnotherCall", [](RecordMaker& m) { m.nested().read(kInfoReply, 5, 6); }, ReplyEnding::complete,
     kInfoReply},
    {"Silence", [](RecordMaker& m) { m.read({}, 2, 1502, false, 1); }, ReplyEnding::silence, {}},
    {"CutReply",
     [](RecordMaker& m) {
         // A failing read of 1500 ms after some characters makes the reply cut, not silent.
         m.read_each(kCutInfo, 5);
         m.read({}, 20, 1520, false, 1);
     },
     ReplyEnding::cut, kCutInfo},
    {"CorruptedCharacter", [](RecordMaker& m) { m.read_each(corrupted_info(), 5); }, ReplyEnding::complete,
     corrupted_info()},
    {"HangUpSeenByThePurge",
     [](RecordMaker& m) {
         m.read_each(kCutInfo, 5);
         m.read({}, 20, 1520, false, 1);
         // A failing purge after the cut turns the ending into a hang-up.
         m.purge(1530, false);
     },
     ReplyEnding::hang_up, kCutInfo},
    {"HangUpSeenByAReadFailingEarly", [](RecordMaker& m) { m.read({}, 2, 66, false, 1); }, ReplyEnding::hang_up, {}},
    {"HangUpBeforeALongTimeOut",
     [](RecordMaker& m) {
         // With a 3000 ms time-out, a read failing after 1000 ms ended before its time-out ran
         // out, so it counts as a hang-up.
         m.init(3000);
         m.read({}, 2, 1002, false, 1);
     },
     ReplyEnding::hang_up,
     {}},
    {"SilenceOverALongTimeOut",
     [](RecordMaker& m) {
         // The same time-out, but the read lasted 3500 ms, long enough to be a time-out: silence.
         m.init(3000);
         m.read({}, 2, 3502, false, 1);
     },
     ReplyEnding::silence,
     {}},
    {"HangUpBeforeALongTimeOutSetOnTheOpenPort",
     [](RecordMaker& m) {
         // A setting applied on the open port (result 1) sets the time-out just like
         // COM_Initialize.
         m.setting(3000, 1);
         m.read({}, 2, 1002, false, 1);
     },
     ReplyEnding::hang_up,
     {}},
    {"RefusedSettingKeepsTheTimeOut",
     [](RecordMaker& m) {
         // Result -1 means the setting was refused, so the 3000 ms is not applied and a 1000 ms
         // failing read is plain silence.
         m.setting(3000, -1);
         m.read({}, 2, 1002, false, 1);
     },
     ReplyEnding::silence,
     {}},
    {"HangUpSeenByTheNextWrite",
     [](RecordMaker& m) {
         m.read({}, 2, 1502, false, 1);
         // After a silent read, a failing write is what shows the line went away.
         m.write(kGetInfo, 1510, false);
     },
     ReplyEnding::hang_up,
     {}},
};

class RecordedLine : public testing::TestWithParam<LineCase> {};

TEST_P(RecordedLine, ExchangeKeepsWhatTheApplicationRead) {
    RecordMaker maker;
    maker.write(kPowerUp, 0);
    GetParam().record(maker);
    const auto script = maker.script();
    // The failing write in the last case is refused, so it must not add a second exchange.
    ASSERT_EQ(script.exchanges.size(), 1u) << "a refused write starts no exchange";
    const auto& exchange = script.exchanges[0];
    EXPECT_EQ(script.port, kPort);
    EXPECT_EQ(exchange.request, kPowerUp);
    EXPECT_EQ(exchange.ending, GetParam().ending) << sim::describe(exchange.ending);
    EXPECT_EQ(joined(exchange), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Replay, RecordedLine, testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A request written in two halves is one exchange; its call number and record offset are those of
// the write that completed it.
TEST(ReplayScript, RequestsSplitAcrossWritesAndWhereTheyAreInTheRecord) {
    const std::size_t half = kGetInfo.size() / 2;
    RecordMaker maker;
    maker.write(kPowerUp, 0).read_each(kAtrReply, 3);
    maker.write(Bytes(kGetInfo.begin(), kGetInfo.begin() + half), 100);
    maker.write(Bytes(kGetInfo.begin() + half, kGetInfo.end()), 101);
    maker.read_each(kInfoReply, 105);
    const auto file = trace::spy::read_record_file(maker.bytes());
    const auto script = sim::script_from_record(file);
    ASSERT_EQ(script.exchanges.size(), 2u);
    EXPECT_EQ(script.exchanges[1].request, kGetInfo);
    EXPECT_EQ(script.exchanges[1].number, 2u);
    // The record of the write that ended the request: the second half.
    const std::size_t call = 1 + kAtrReply.size() + 2;
    EXPECT_EQ(script.exchanges[1].call, call);
    EXPECT_EQ(script.exchanges[1].offset, file.calls[call - 1].offset);
    EXPECT_EQ(joined(script.exchanges[1]), kInfoReply);
}

// Times are counted from the end of the request's write at 1 ms: characters at 11 ms give 10 ms,
// those at 1300 ms give 1299 ms, after the 1000 ms read that timed out in between.
TEST(ReplayScript, TimingKeepsPausesAndMarksThoseAfterATimeOut) {
    RecordMaker maker;
    maker.write(kPowerUp, 0);  // ends at 1 ms
    maker.read_each(Bytes(kAtrReply.begin(), kAtrReply.begin() + 4), 11);
    maker.read({}, 15, 1015, false, 1);  // the application gave up on a byte
    maker.read_each(Bytes(kAtrReply.begin() + 4, kAtrReply.begin() + 8), 1300);
    maker.read_each(Bytes(kAtrReply.begin() + 8, kAtrReply.end()), 1400, 0);  // a gap it waited through
    const auto script = maker.script();
    ASSERT_EQ(script.exchanges.size(), 1u);
    const auto& pieces = script.exchanges[0].reply;
    ASSERT_EQ(pieces.size(), 3u) << "characters close together go out together";
    EXPECT_EQ(pieces[0].after, 10ms);
    EXPECT_FALSE(pieces[0].after_timeout);
    EXPECT_EQ(pieces[1].after, 1299ms);
    EXPECT_TRUE(pieces[1].after_timeout);
    EXPECT_EQ(pieces[2].after, 1399ms);
    EXPECT_FALSE(pieces[2].after_timeout);
    EXPECT_EQ(script.exchanges[0].ending, ReplyEnding::complete);

    const Replayer::Answer answer{Replayer::Source::recorded, &script.exchanges[0], std::nullopt};
    const auto timed = Replayer::scripted(answer, false);
    ASSERT_EQ(timed.pieces.size(), 3u);
    EXPECT_EQ(timed.pieces[2].at, 1399ms);
    // Without delays, only the pause the application timed out over stays.
    const auto fast = Replayer::scripted(answer, true);
    ASSERT_EQ(fast.pieces.size(), 3u);
    EXPECT_EQ(fast.pieces[0].at, 0ms);
    EXPECT_EQ(fast.pieces[1].at, 1289ms);
    EXPECT_EQ(fast.pieces[2].at, 1289ms);
}

// A read from 3 ms to 1503 ms that failed after one of two wanted characters: the character is
// placed at the read's start, 2 ms after the write ended, and the reply is cut.
TEST(ReplayScript, ACharacterOfAFailedReadComesBeforeItsTimeOut) {
    RecordMaker maker;
    maker.write(kPowerUp, 0);
    maker.read(Bytes{'6'}, 3, 1503, false, 2);
    const auto script = maker.script();
    ASSERT_EQ(script.exchanges.size(), 1u);
    ASSERT_EQ(script.exchanges[0].reply.size(), 1u);
    EXPECT_EQ(script.exchanges[0].reply[0].after, 2ms);
    EXPECT_EQ(script.exchanges[0].ending, ReplyEnding::cut);
}

// Records on ports 5 and 3 are mixed; exchanges are numbered within the port taken, so port 3's
// only exchange is number 1.
TEST(ReplayScript, OnePortIsTaken) {
    RecordMaker maker;
    maker.write(kPowerUp, 0, true, 5).read(kAtrReply, 2, 3, true, 0, 5);
    maker.write(kGetInfo, 10).read(kInfoReply, 12, 13);
    maker.write(kGetInfo, 20, true, 5).read(kInfoReply, 22, 23, true, 0, 5);
    const auto first = maker.script();
    EXPECT_EQ(first.port, 5) << "the first port written to";
    ASSERT_EQ(first.exchanges.size(), 2u);
    EXPECT_EQ(joined(first.exchanges[0]), kAtrReply);
    EXPECT_EQ(first.exchanges[1].number, 2u);

    const auto chosen = maker.script(kPort);
    EXPECT_EQ(chosen.port, kPort);
    ASSERT_EQ(chosen.exchanges.size(), 1u);
    EXPECT_EQ(chosen.exchanges[0].request, kGetInfo);
    EXPECT_EQ(chosen.exchanges[0].number, 1u);
}

TEST(ReplayScript, DamagedRecordsAreNamed) {
    RecordMaker maker;
    maker.write(kPowerUp, 0).read(kAtrReply, 2, 3);
    Bytes file = maker.bytes();
    // Flipping a bit of the last byte damages the read's record; the script reports a problem and
    // treats the reply as silence.
    file.back() ^= 0x01;  // the last record's checksum
    const auto script = sim::script_from_record(trace::spy::read_record_file(file));
    EXPECT_FALSE(script.problems.empty());
    ASSERT_EQ(script.exchanges.size(), 1u);
    EXPECT_EQ(script.exchanges[0].ending, ReplyEnding::silence) << "the damaged read is not guessed at";
}

// ---- ACK_Check: with its own reads and writes in the record, or alone ------------
// A Linux build's calls within itself pass through the spy and are recorded
// (nested); the Windows DLL's do not, so its record holds ACK_Check alone.

constexpr std::uint8_t kAck = 0x06;
// ASCII ACK and NAK, the answers ACK_Check reads.
constexpr std::uint8_t kNak = 0x15;

struct ExpectedExchange {
    Bytes request;
    Bytes reply;
    ReplyEnding ending;
    // Checked only when the exchange has at least one reply piece.
    bool waited = false;  // the reply's first piece came after a read timed out
};

struct AckCase {
    const char* name;
    void (*record)(RecordMaker&);  // after the request written at 0 ms
    std::vector<ExpectedExchange> exchanges;
};

// The reply as the application sees it after ACK_Check: the ACK, then the frame.
Bytes ack_then(const Bytes& reply) {
    Bytes all{kAck};
    all.insert(all.end(), reply.begin(), reply.end());
    return all;
}

// The expected exchanges follow from what each record shows: for example, a failed call that
// resent the message with a NAK in its buffer gives four exchanges in
// "WrongAnswersEachFollowedByTheMessage" but two in "TimeOutsThenAWrongAnswer", where the call
// lasted 1008 ms.
const AckCase kAckCases[] = {
    {"AnswerOfACallAloneIsRead",
     [](RecordMaker& m) { m.ack_check(true, kAck, 2, 3).read_each(kAtrReply, 5); },
     {{kPowerUp, ack_then(kAtrReply), ReplyEnding::complete}}},
    {"AnswerReadWithinTheCallCountsOnce",
     [](RecordMaker& m) { m.nested().read({kAck}, 2, 3).ack_check(true, kAck, 2, 3).read_each(kAtrReply, 5); },
     {{kPowerUp, ack_then(kAtrReply), ReplyEnding::complete}}},
    {"AnswerAfterAnAttemptTimedOut",
     [](RecordMaker& m) { m.ack_check(true, kAck, 2, 1300).read_each(kAtrReply, 1305); },
     {{kPowerUp, ack_then(kAtrReply), ReplyEnding::complete, true}}},
    {"WrongAnswersEachFollowedByTheMessage",
     [](RecordMaker& m) { m.ack_check(false, kNak, 2, 5, kPowerUp); },
     {{kPowerUp, {kNak}, ReplyEnding::cut},
      {kPowerUp, {kNak}, ReplyEnding::cut},
      {kPowerUp, {kNak}, ReplyEnding::cut},
      {kPowerUp, {}, ReplyEnding::silence}}},
    {"TimeOutsThenAWrongAnswer",
     [](RecordMaker& m) { m.ack_check(false, kNak, 2, 1010, kPowerUp); },
     {{kPowerUp, {kNak}, ReplyEnding::cut, true}, {kPowerUp, {}, ReplyEnding::silence}}},
    {"WrongAnswerWithinTheCallIsNotTakenTwice",
     [](RecordMaker& m) {
         // The call's own read, rewrite and failing read are recorded as nested; the case checks
         // they and the ACK_Check record do not give the NAK twice.
         m.nested().read({kNak}, 2, 3).nested().write(kPowerUp, 4).nested().read({}, 5, 1005, false, 1);
         m.ack_check(false, kNak, 2, 1005, kPowerUp);
     },
     {{kPowerUp, {kNak}, ReplyEnding::cut}, {kPowerUp, {}, ReplyEnding::silence}}},
    {"NoAnswerIsSilence",
     [](RecordMaker& m) { m.ack_check(false, 0, 2, 3002); },
     {{kPowerUp, {}, ReplyEnding::silence}}},
    {"FailingAtOnceIsAHangUp",
     [](RecordMaker& m) { m.ack_check(false, 0, 2, 4); },
     {{kPowerUp, {}, ReplyEnding::hang_up}}},
    {"RefusedCallTouchesNoLine",
     [](RecordMaker& m) { m.ack_check(false, 0, 2, 2, kPowerUp, false); },
     {{kPowerUp, {}, ReplyEnding::silence}}},
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

class AckCheckInRecord : public testing::TestWithParam<AckCase> {};

TEST_P(AckCheckInRecord, GivesWhatWentOverTheLine) {
    RecordMaker maker;
    maker.write(kPowerUp, 0);
    GetParam().record(maker);
    const auto script = maker.script();
    const auto& expected = GetParam().exchanges;
    ASSERT_EQ(script.exchanges.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& exchange = script.exchanges[i];
        EXPECT_EQ(exchange.request, expected[i].request) << i;
        EXPECT_EQ(joined(exchange), expected[i].reply) << i;
        EXPECT_EQ(exchange.ending, expected[i].ending) << i << ": " << sim::describe(exchange.ending);
        if (!exchange.reply.empty()) {
            EXPECT_EQ(exchange.reply[0].after_timeout, expected[i].waited) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Replay, AckCheckInRecord, testing::ValuesIn(kAckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Answering the application ----------------------------------------------------

sim::ReplayScript two_exchanges() {
    // Power-up answered with the ATR, then GET INFO answered with the serial: the record that the
    // divergence tests replay against.
    RecordMaker maker;
    maker.write(kPowerUp, 0).read(kAtrReply, 2, 3);
    maker.write(kGetInfo, 10).read(kInfoReply, 12, 13);
    return maker.script();
}

// A frame the application did not send that day: the same block with a
// different P2.
const Bytes kOtherInfo = trace::spy::wire_frame(Bytes{0xDB, 0x80, 0xC0, 0x02, 0xA0, 0x08});

// The answers expected under each divergence mode, and how many recorded exchanges end up used.
struct ModeCase {
    const char* name;
    DivergenceMode mode;
    Replayer::Source on_divergence;   // the answer to the diverging frame
    Replayer::Source after;           // and to the frame after it
    std::size_t replayed_at_the_end;  // recorded exchanges used
};

// Stop answers nothing once diverged; model answers from the card model; next gives the diverging
// frame the recorded reply it stands in place of, then finds no exchange left after two.
const ModeCase kModeCases[] = {
    {"Stop", DivergenceMode::stop, Replayer::Source::nothing, Replayer::Source::nothing, 1},
    {"Model", DivergenceMode::model, Replayer::Source::model, Replayer::Source::model, 1},
    {"Next", DivergenceMode::next, Replayer::Source::recorded, Replayer::Source::nothing, 2},
};

class ReplayDivergence : public testing::TestWithParam<ModeCase> {};

// Frame 1 matches; frame 2 differs in P2 from the record, so the report names the frame, port,
// record offset, call and both decoded blocks.
TEST_P(ReplayDivergence, IsReportedOnceAndHandledAsChosen) {
    const auto& c = GetParam();
    Replayer replayer(two_exchanges(), c.mode);
    const auto first = replayer.answer(kPowerUp);
    ASSERT_EQ(first.source, Replayer::Source::recorded);
    EXPECT_FALSE(first.divergence);
    EXPECT_EQ(joined(*first.exchange), kAtrReply);

    const auto diverging = replayer.answer(kOtherInfo);
    EXPECT_EQ(diverging.source, c.on_divergence);
    ASSERT_TRUE(diverging.divergence);
    const auto& d = *diverging.divergence;
    EXPECT_EQ(d.frame, 2u);
    ASSERT_TRUE(d.expected);
    EXPECT_EQ(d.expected->request, kGetInfo);
    EXPECT_EQ(d.received, kOtherInfo);
    EXPECT_NE(d.text.find("frame 2 of port 3"), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("record offset " + std::to_string(d.expected->offset)), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("call 3"), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("expected #2 > card-output GET INFO"), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("P2 A1"), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("received #2 > card-output GET INFO"), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("P2 A0"), std::string::npos) << d.text;
    if (c.on_divergence == Replayer::Source::recorded) {
        EXPECT_EQ(joined(*diverging.exchange), kInfoReply);
    }
    // The timed answer carries the divergence text as its note.
    EXPECT_EQ(Replayer::scripted(diverging, false).note, d.text);

    const auto after = replayer.answer(kGetInfo);
    EXPECT_EQ(after.source, c.after);
    // In next mode the third frame passes the record's two exchanges and is reported on its own,
    // with no expected exchange.
    if (c.mode == DivergenceMode::next) {
        ASSERT_TRUE(after.divergence) << "past the record's end is a divergence of its own";
        EXPECT_FALSE(after.divergence->expected);
        EXPECT_NE(after.divergence->text.find("holds only 2"), std::string::npos) << after.divergence->text;
    } else {
        EXPECT_FALSE(after.divergence) << "reported once";
    }
    EXPECT_EQ(replayer.replayed(), c.replayed_at_the_end);
    EXPECT_TRUE(replayer.diverged());
}

INSTANTIATE_TEST_SUITE_P(Replay, ReplayDivergence, testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sending exactly the recorded frames in order gives only recorded answers and no divergence.
TEST(Replayer, TheSameSessionNeverDiverges) {
    Replayer replayer(two_exchanges(), DivergenceMode::stop);
    for (const auto& frame : {kPowerUp, kGetInfo}) {
        const auto answer = replayer.answer(frame);
        EXPECT_EQ(answer.source, Replayer::Source::recorded);
        EXPECT_FALSE(answer.divergence);
    }
    EXPECT_FALSE(replayer.diverged());
    EXPECT_EQ(replayer.replayed(), 2u);
}

// The first exchange is silent; the second is cut, then a read failing after 30 ms shows a
// hang-up.
TEST(Replayer, SilenceAndHangUpReachTheLine) {
    RecordMaker maker;
    maker.write(kPowerUp, 0).read({}, 2, 1502, false, 1);
    maker.write(kGetInfo, 1600).read_each(kCutInfo, 1605, 0);
    maker.read({}, 1620, 1650, false, 1);  // failing at once: the line went away
    Replayer replayer(maker.script(), DivergenceMode::stop);
    const auto silent = Replayer::scripted(replayer.answer(kPowerUp), false);
    EXPECT_TRUE(silent.pieces.empty());
    EXPECT_FALSE(silent.hang_up);
    const auto hung = Replayer::scripted(replayer.answer(kGetInfo), false);
    ASSERT_EQ(hung.pieces.size(), 1u);
    EXPECT_EQ(hung.pieces[0].bytes, kCutInfo);
    EXPECT_TRUE(hung.hang_up);
    // 1650 ms, when the failing read ended, less 1601 ms, when the GET INFO write ended, gives 49
    // ms.
    EXPECT_EQ(hung.hang_up_at, 49ms) << "when the read failed, after the request's write ended";
    EXPECT_EQ(
        Replayer::scripted(Replayer::Answer{Replayer::Source::recorded, &replayer.script().exchanges[1], {}}, true)
            .hang_up_at,
        0ms);
}

// ---- A fresh challenge ------------------------------------------------------------

const sim::Key8 kKeyA = {1, 2, 3, 4, 5, 6, 7, 8};
const sim::Key8 kKeyB = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const sim::Block8 kCardRandom = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

// A key-file selection block carrying an 8-byte challenge after the header bytes; p2 lets a case
// change the selection's parameters.
Bytes key_file_selection(const sim::Block8& challenge, std::uint8_t p2 = 0x01) {
    Bytes body = {0xDA, 0x80, 0x28, 0x00, p2, 0x08};
    body.insert(body.end(), challenge.begin(), challenge.end());
    return trace::spy::wire_frame(body);
}
const Bytes kKeyFileResponse = trace::spy::wire_frame(Bytes{0xDB, 0x80, 0xC0, 0x00, 0x00, 0x0C});

// GET RESPONSE's reply: the cryptogram for `challenge`, the card random, 90 00.
Bytes cryptogram_reply(const sim::Block8& challenge) {
    // Computed from the card random, the challenge and both keys, so a different challenge yields
    // a different reply.
    const auto answer = sim::answer_key_file_selection(kCardRandom, challenge, kKeyA, kKeyB);
    Bytes body = {0x00};
    body.insert(body.end(), answer.cryptogram.begin(), answer.cryptogram.end());
    body.insert(body.end(), kCardRandom.begin(), kCardRandom.end());
    body.insert(body.end(), {0x90, 0x00});
    return trace::spy::wire_frame(body);
}

// The recorded challenge is used at the selection; the cryptogram reply is read in two records, 9
// characters and then the rest.
sim::ReplayScript authentication(const sim::Block8& challenge) {
    RecordMaker maker;
    maker.write(key_file_selection(challenge), 0).read(trace::spy::wire_frame(Bytes{0x00, 0x61, 0x0C}), 2, 3);
    // The reply read in two pieces, the second after a pause.
    const Bytes reply = cryptogram_reply(challenge);
    maker.write(kKeyFileResponse, 10).read(Bytes(reply.begin(), reply.begin() + 9), 12, 13);
    maker.read(Bytes(reply.begin() + 9, reply.end()), 40, 41);
    return maker.script();
}

struct ChallengeCase {
    const char* name;
    bool key_given;
    std::uint8_t p2;  // of the new selection
    bool diverges;    // at the selection
};

// With both keys the replayer can answer a new challenge; without them, or with another P2, the
// selection differs from the record and diverges.
const ChallengeCase kChallengeCases[] = {
    {"ReplayedWithTheKey", true, 0x01, false},
    {"DivergesWithoutTheKey", false, 0x01, true},
    {"OtherParametersDivergeEvenWithTheKey", true, 0x02, true},
};

class FreshChallenge : public testing::TestWithParam<ChallengeCase> {};

TEST_P(FreshChallenge, GetsTheCryptogramForTheNewChallenge) {
    const auto& c = GetParam();
    // The recorded and the fresh challenge differ in every byte.
    const sim::Block8 recorded = {1, 1, 1, 1, 1, 1, 1, 1};
    const sim::Block8 fresh = {9, 8, 7, 6, 5, 4, 3, 2};
    std::optional<Replayer::AuthKey> key;
    if (c.key_given) key = Replayer::AuthKey{kKeyA, kKeyB};
    Replayer replayer(authentication(recorded), DivergenceMode::stop, key);
    const auto selection = replayer.answer(key_file_selection(fresh, c.p2));
    EXPECT_EQ(selection.divergence.has_value(), c.diverges);
    if (c.diverges) {
        EXPECT_NE(selection.divergence->text.find("expected #1 > card-input"), std::string::npos)
            << selection.divergence->text;
        return;
    }
    ASSERT_EQ(selection.source, Replayer::Source::recorded);
    const auto response = replayer.answer(kKeyFileResponse);
    ASSERT_EQ(response.source, Replayer::Source::recorded);
    EXPECT_FALSE(response.divergence);
    const auto timed = Replayer::scripted(response, false);
    ASSERT_EQ(timed.pieces.size(), 2u) << "the pieces and their times stay";
    // The second piece keeps its recorded time: the read ended at 41 ms, 30 ms after the write
    // ended at 11 ms.
    EXPECT_EQ(timed.pieces[1].at, 30ms);
    Bytes sent;
    for (const auto& piece : timed.pieces) sent.insert(sent.end(), piece.bytes.begin(), piece.bytes.end());
    // The bytes sent are rebuilt for the fresh challenge, not the recorded ones.
    EXPECT_EQ(sent, cryptogram_reply(fresh));
    EXPECT_NE(sent, cryptogram_reply(recorded));
}

INSTANTIATE_TEST_SUITE_P(Replay, FreshChallenge, testing::ValuesIn(kChallengeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A record written to a file is read back; a text trace written over it is refused with a message
// pointing at the record option; a missing file throws.
TEST(ReplayFile, ARecordFileIsReadAndAnythingElseRefused) {
    const std::string path = testing::TempDir() + "replay_test.rec";
    {
        RecordMaker maker;
        maker.write(kPowerUp, 0).read(kAtrReply, 2, 3);
        const Bytes bytes = maker.bytes();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const auto script = sim::script_from_file(path);
    ASSERT_EQ(script.exchanges.size(), 1u);
    EXPECT_EQ(joined(script.exchanges[0]), kAtrReply);

    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("  1. power the card up    Gcr400PowerOn  0  card powered up\n", f);
    std::fclose(f);
    try {
        (void)sim::script_from_file(path);
        ADD_FAILURE() << "a text trace was taken for a record";
    } catch (const std::runtime_error& error) {
        // The refusal says what to replay instead.
        const std::string what = error.what();
        EXPECT_NE(what.find("not a spy record"), std::string::npos) << what;
        EXPECT_NE(what.find("orvel spy --record"), std::string::npos) << what;
    }
    EXPECT_THROW(sim::script_from_file(path + ".missing"), std::runtime_error);
    std::remove(path.c_str());
}

}  // namespace
