// The decoder on records written the way the spy writes them: one exchange
// of a command and a reply each way, with the reply's faults a real line
// shows (wrong check character, wrong LN, cut short, late bytes, nothing).
#include <gtest/gtest.h>

#include <trace/frame.h>
#include <trace/line_decoder.h>
#include <trace/result_meanings.h>
#include <trace/spy_record.h>
#include <trace/spy_record_builder.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using trace::Bytes;
using trace::Event;
using trace::spy::Function;

constexpr int kPort = 4;
constexpr std::uint64_t kMs = 1'000'000;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

enum class Flaw { none, check, ln, lowercase };

// The characters of a block on the line: 0x60, LN, the bytes, the check
// character, 0x03; with one flaw when asked.
std::string on_line(const Bytes& body, Flaw flaw = Flaw::none) {
    Bytes block = {trace::kBlockStart, static_cast<std::uint8_t>(body.size() + (flaw == Flaw::ln ? 1 : 0))};
    block.insert(block.end(), body.begin(), body.end());
    std::uint8_t check = 0;
    for (auto b : block) check ^= b;
    block.push_back(static_cast<std::uint8_t>(check ^ (flaw == Flaw::check ? 0x01 : 0x00)));
    const Bytes wire = trace::encode_wire(block);
    std::string line(wire.begin(), wire.end());
    if (flaw == Flaw::lowercase) {
        for (auto& c : line) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    return line;
}

// One record as the spy lays it out.
Bytes record(Function function, std::uint64_t started, std::uint64_t ended, std::int64_t result,
             std::vector<std::int64_t> args, const Bytes& sent, const Bytes& received) {
    Bytes r(trace::spy::kFixedSize, 0);
    r[4] = static_cast<std::uint8_t>(trace::spy::RecordKind::call);
    r[5] = static_cast<std::uint8_t>(function);
    r[7] = static_cast<std::uint8_t>(args.size());
    trace::spy::put_u64(r.data() + 8, started);
    trace::spy::put_u64(r.data() + 16, ended);
    trace::spy::put_u32(r.data() + 24, kPort);
    trace::spy::put_u64(r.data() + 32, static_cast<std::uint64_t>(result));
    auto append32 = [&](std::uint32_t v) {
        r.resize(r.size() + 4);
        trace::spy::put_u32(r.data() + r.size() - 4, v);
    };
    for (auto a : args) {
        r.resize(r.size() + 8);
        trace::spy::put_u64(r.data() + r.size() - 8, static_cast<std::uint64_t>(a));
    }
    for (const Bytes* data : {&sent, &received}) {
        append32(static_cast<std::uint32_t>(data->size()));
        r.insert(r.end(), data->begin(), data->end());
    }
    trace::spy::put_u32(r.data(), static_cast<std::uint32_t>(r.size() + 4));
    append32(trace::spy::checksum(r));
    return r;
}

Bytes file_of(const std::vector<Bytes>& records) {
    const auto header = trace::spy::file_header();
    Bytes file(header.begin(), header.end());
    for (const auto& r : records) file.insert(file.end(), r.begin(), r.end());
    return file;
}

// SELECT 3F01 written, then the reply read one character at a time, the
// n-th character `late_ms` after the one before (when late_at is given).
std::vector<Bytes> exchange(const std::string& reply, std::size_t late_at = 0, std::uint64_t late_ms = 0,
                            bool last_read_fails = false) {
    std::vector<Bytes> records;
    const Bytes command = text(on_line({0xDA, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01}));
    records.push_back(
        record(Function::COM_Write, 0, kMs, 1, {kPort, 1, static_cast<std::int64_t>(command.size())}, command, {}));
    std::uint64_t t = 2 * kMs;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        t += (late_at != 0 && i == late_at) ? late_ms * kMs : kMs / 10;
        records.push_back(
            record(Function::COM_Read, t - kMs / 20, t, 1, {kPort, 1, 1}, {}, {static_cast<std::uint8_t>(reply[i])}));
    }
    if (last_read_fails) records.push_back(record(Function::COM_Read, t, t + 700 * kMs, 0, {kPort, 1, 1}, {}, {}));
    return records;
}

std::vector<Event> of_kind(const std::vector<Event>& events, Event::Kind kind) {
    std::vector<Event> out;
    for (const auto& e : events) {
        if (e.kind == kind) out.push_back(e);
    }
    return out;
}

struct ReplyCase {
    const char* name;
    std::string reply;    // characters on the line, terminator included
    std::string shown;    // part of the reply event's text
    std::string library;  // the card library's verdict
};

const std::string kGoodReply = on_line({0x00, 0x61, 0x06});

const ReplyCase kReplies[] = {
    {"Accepted", kGoodReply, "status 00 SW 61 06 (6 response bytes available)", "accepted"},
    {"LowercaseHexAccepted", on_line({0xE7, 0x6A, 0x82}, Flaw::lowercase), "SW 6A 82 (file or application not found)",
     "accepted"},
    {"WrongCheckCharacter", on_line({0x00, 0x61, 0x06}, Flaw::check), "bad reply: bad check character", "refused"},
    {"WrongLn", on_line({0x00, 0x61, 0x06}, Flaw::ln), "bad reply: LN does not match", "refused"},
    {"ReaderRefusal", on_line({0xF4}), "status F4 (refused: unknown reader command)", "refused"},
};

class ReplyDecoding : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyDecoding, TheReplyIsNamedWithTheLibrarysVerdict) {
    const ReplyCase& c = GetParam();
    const auto file = trace::spy::read_record_file(file_of(exchange(c.reply)));
    ASSERT_EQ(file.ending, trace::spy::Ending::complete) << file.problem;
    const auto events = trace::decode_line(file);
    const auto commands = of_kind(events, Event::Kind::command);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_NE(commands[0].text.find("card-input  SELECT FILE CLA 00 INS A4 P1 00 P2 00 Lc 02 data 3F01"),
              std::string::npos)
        << commands[0].text;
    const auto replies = of_kind(events, Event::Kind::reply);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].text.find(c.shown), std::string::npos) << replies[0].text;
    std::string library;
    for (const auto& [key, value] : replies[0].fields) {
        if (key == "library") library = value;
    }
    EXPECT_EQ(library, c.library);
    EXPECT_TRUE(of_kind(events, Event::Kind::gap).empty());
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyDecoding, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineDecoding, APauseWithinAReplyIsAGap) {
    const auto events = trace::decode_line(trace::spy::read_record_file(file_of(exchange(kGoodReply, 5, 35))));
    const auto gaps = of_kind(events, Event::Kind::gap);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_NE(gaps[0].text.find("after 5 characters"), std::string::npos) << gaps[0].text;
    // Not reported under a threshold above the pause.
    trace::DecodeOptions wide;
    wide.gap_ns = 50 * kMs;
    EXPECT_TRUE(of_kind(trace::decode_line(trace::spy::read_record_file(file_of(exchange(kGoodReply, 5, 35))), wide),
                        Event::Kind::gap)
                    .empty());
}

TEST(LineDecoding, AReplyCutShortIsATimeOutThenAnAbandonedReply) {
    auto records = exchange(kGoodReply.substr(0, 6), 0, 0, true);
    for (const auto& r : exchange(kGoodReply)) records.push_back(r);
    const auto events = trace::decode_line(trace::spy::read_record_file(file_of(records)));
    const auto timeouts = of_kind(events, Event::Kind::timeout);
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_NE(timeouts[0].text.find("timed out after 700.000 ms, 0 arrived (6 characters of a reply so far)"),
              std::string::npos)
        << timeouts[0].text;
    const auto abandoned = of_kind(events, Event::Kind::incomplete);
    ASSERT_EQ(abandoned.size(), 1u);
    EXPECT_NE(abandoned[0].text.find(kGoodReply.substr(0, 6)), std::string::npos) << abandoned[0].text;
    EXPECT_EQ(of_kind(events, Event::Kind::reply).size(), 1u);  // the second exchange's
}

// A file cut anywhere inside its last record keeps every record before it;
// a changed byte loses the record it is in, and reading resumes after it.
TEST(RecordFile, ATornOrDamagedRecordIsReportedNotMisread) {
    const auto records = exchange(kGoodReply);
    const Bytes whole = file_of(records);
    const std::size_t last = records.back().size();
    for (std::size_t cut = 1; cut < last; ++cut) {
        const Bytes torn(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
        const auto file = trace::spy::read_record_file(torn);
        ASSERT_EQ(file.ending, trace::spy::Ending::torn) << cut;
        ASSERT_EQ(file.calls.size(), records.size() - 1) << cut;
        EXPECT_EQ(file.problem_offset, whole.size() - last) << cut;
    }
    const std::size_t first = trace::spy::kHeaderSize;
    for (std::size_t at = first + 4; at < first + records.front().size(); ++at) {
        Bytes damaged = whole;
        damaged[at] ^= 0x01;
        const auto file = trace::spy::read_record_file(damaged);
        ASSERT_EQ(file.ending, trace::spy::Ending::damaged) << at;
        EXPECT_EQ(file.problem_offset, first) << at;
        EXPECT_EQ(file.unread_bytes, records.front().size()) << at;
        ASSERT_EQ(file.calls.size(), records.size() - 1) << at;
        EXPECT_EQ(file.calls.front().offset, first + records.front().size()) << at;
    }
    Bytes future = whole;
    future[8] = 9;  // a later format version
    EXPECT_EQ(trace::spy::read_record_file(future).ending, trace::spy::Ending::not_a_record);
}

// Files as processes that copy records into mapped regions leave them: the
// unused end of a region is zeros up to a multiple of the granule, and a
// record a process did not finish has its length still zero.
struct RegionCase {
    const char* name;
    std::function<Bytes()> file;
    std::size_t calls;                    // whole records read
    std::vector<std::size_t> unfinished;  // offsets reported
    trace::spy::Ending ending;
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kGranule = trace::spy::kRegionGranule;

// A region of `records` starting at `at`, its unused space up to the next
// multiple of the granule zero.
void put_region(Bytes& file, std::size_t at, const std::vector<Bytes>& records, bool pad = true) {
    file.resize(std::max(file.size(), at));
    for (const auto& r : records) file.insert(file.end(), r.begin(), r.end());
    if (pad) file.resize((file.size() / kGranule + 1) * kGranule);
}

const std::vector<Bytes> kRegionRecords = exchange(kGoodReply);

Bytes header_only() {
    const auto header = trace::spy::file_header();
    return Bytes(header.begin(), header.end());
}

// The last record copied but for its length.
Bytes unfinished_region() {
    Bytes file = header_only();
    std::vector<Bytes> records = kRegionRecords;
    std::fill_n(records.back().begin(), 4, 0);
    put_region(file, file.size(), records);
    put_region(file, file.size(), kRegionRecords, false);
    return file;
}

class RecordRegions : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RecordRegions, UnusedSpaceIsSkippedAndAnUnfinishedRecordReported) {
    const RegionCase& c = GetParam();
    const auto file = trace::spy::read_record_file(c.file());
    EXPECT_EQ(file.ending, c.ending) << file.problem;
    EXPECT_EQ(file.calls.size(), c.calls);
    EXPECT_EQ(file.unfinished, c.unfinished);
}

const std::size_t kRecordsBytes = [] {
    std::size_t n = 0;
    for (const auto& r : kRegionRecords) n += r.size();
    return n;
}();

INSTANTIATE_TEST_SUITE_P(Files, RecordRegions,
                         ::testing::Values(
                             // A process killed with its region unfilled: the zeros end the file.
                             RegionCase{"UnusedTailAtTheEnd",
                                        [] {
                                            Bytes f = header_only();
                                            put_region(f, f.size(), kRegionRecords);
                                            return f;
                                        },
                                        kRegionRecords.size(),
                                        {},
                                        trace::spy::Ending::complete},
                             // Another process's region after it is read on.
                             RegionCase{"TwoProcessesRegions",
                                        [] {
                                            Bytes f = header_only();
                                            put_region(f, f.size(), kRegionRecords);
                                            put_region(f, f.size(), kRegionRecords, false);
                                            return f;
                                        },
                                        2 * kRegionRecords.size(),
                                        {},
                                        trace::spy::Ending::complete},
                             // A region given back at exit, the next one starting right after it.
                             RegionCase{"RegionAfterAGivenBackTail",
                                        [] {
                                            Bytes f = header_only();
                                            put_region(f, f.size(), kRegionRecords, false);
                                            put_region(f, f.size(), kRegionRecords);
                                            return f;
                                        },
                                        2 * kRegionRecords.size(),
                                        {},
                                        trace::spy::Ending::complete},
                             RegionCase{"UnfinishedRecordIsLostAndReported",
                                        unfinished_region,
                                        2 * kRegionRecords.size() - 1,
                                        {trace::spy::kHeaderSize + kRecordsBytes - kRegionRecords.back().size()},
                                        trace::spy::Ending::complete},
                             // Version 1 knew no regions: zeros there are damage.
                             RegionCase{"ZerosInAFirstVersionFileAreDamage",
                                        [] {
                                            Bytes f = header_only();
                                            f[8] = 1;
                                            std::fill(f.begin() + 12, f.end(), 0);
                                            f.resize(f.size() + 64);
                                            return f;
                                        },
                                        0,
                                        {},
                                        trace::spy::Ending::damaged}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records of the first format version (FNV-1a over bytes) still read.
TEST(RecordFile, FirstVersionStillReads) {
    Bytes file = header_only();
    file[8] = 1;
    std::fill(file.begin() + 12, file.end(), 0);
    for (Bytes r : kRegionRecords) {
        trace::spy::put_u32(r.data() + r.size() - 4, trace::spy::checksum_v1({r.data(), r.size() - 4}));
        file.insert(file.end(), r.begin(), r.end());
    }
    const auto read = trace::spy::read_record_file(file);
    EXPECT_EQ(read.ending, trace::spy::Ending::complete) << read.problem;
    EXPECT_EQ(read.version, 1);
    EXPECT_EQ(read.calls.size(), kRegionRecords.size());
}

// One flipped byte among the exchanges of two processes: the record it is
// in is lost and reported where it is; every exchange after it, of either
// process, is decoded.
TEST(LineDecoding, ADamagedRecordHidesNoLaterExchange) {
    Bytes file = header_only();
    std::vector<std::size_t> offsets;
    constexpr int kExchanges = 60;
    for (int i = 0; i < kExchanges; ++i) {
        for (const auto& r : exchange(kGoodReply)) {
            offsets.push_back(file.size());
            file.insert(file.end(), r.begin(), r.end());
        }
        // The other process's region starts at the next multiple of the granule.
        if (i == kExchanges / 2) file.resize((file.size() / kGranule + 1) * kGranule);
    }
    file[offsets[25] + 45] ^= 0x04;
    const auto events = trace::decode_line(trace::spy::read_record_file(file));
    EXPECT_EQ(of_kind(events, Event::Kind::command).size(), static_cast<std::size_t>(kExchanges));
    // Record 25 held a character of the second exchange's reply.
    EXPECT_EQ(of_kind(events, Event::Kind::reply).size(), static_cast<std::size_t>(kExchanges));
    const auto lost = of_kind(events, Event::Kind::lost);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].text.find("checksum is wrong at offset " + std::to_string(offsets[25])), std::string::npos)
        << lost[0].text;
    EXPECT_NE(lost[0].text.find("reading resumed at offset " + std::to_string(offsets[26])), std::string::npos)
        << lost[0].text;
    EXPECT_TRUE(of_kind(events, Event::Kind::end).empty());
}

// A reply that never ends keeps at most kMaxFrameText characters, and still
// reads as a frame too long when its terminator comes.
TEST(LineDecoding, AnEndlessReplyIsKeptBounded) {
    std::vector<Bytes> records = exchange("");
    const Bytes endless(1'000'000, 'A');
    records.push_back(record(Function::COM_Read, 3 * kMs, 4 * kMs, 1, {kPort, 1, 1'000'000}, {}, endless));
    records.push_back(record(Function::COM_Read, 5 * kMs, 6 * kMs, 1, {kPort, 1, 1}, {}, {trace::kFrameEnd}));
    const auto replies =
        of_kind(trace::decode_line(trace::spy::read_record_file(file_of(records))), Event::Kind::reply);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].text.find("bad reply: frame too long"), std::string::npos) << replies[0].text.substr(0, 80);
    EXPECT_LT(replies[0].text.size(), 2 * trace::kMaxFrameText);
}

// The wall clock of each event, from the anchor its process's session
// record carries (args[1], read with `started`).
constexpr std::uint64_t kWall1 = 1'700'000'000'000'000'000;
constexpr std::uint64_t kWall2 = kWall1 + 3'600'000'000'000;

Bytes open_call(std::uint32_t thread, std::uint64_t at_ns) {
    trace::spy::RecordFields f;
    f.function = Function::COM_Open;
    f.port = kPort;
    f.thread = thread;
    f.started_ns = at_ns;
    f.ended_ns = at_ns + kMs;
    f.result = 1;
    f.args = {kPort};
    return trace::spy::build_record(f);
}

struct WallClockCase {
    const char* name;
    std::vector<Bytes> records;
    std::vector<std::uint64_t> wall_ns;  // of each event, in order
};

void PrintTo(const WallClockCase& c, std::ostream* os) { *os << c.name; }

const WallClockCase kWallClocks[] = {
    {"OwnProcessAnchor",
     {trace::spy::build_session_record(10, 5 * kMs, kWall1), open_call(10, 9 * kMs)},
     {kWall1, kWall1 + 4 * kMs}},
    // A record of before the anchor: times stay relative.
    {"NoAnchor", {trace::spy::build_session_record(10, 5 * kMs, 0), open_call(10, 9 * kMs)}, {0, 0}},
    // Process 20 of another boot, its anchor read last: process 10's calls
    // keep their own anchor, another thread takes the last one.
    {"EachProcessItsOwnAnchor",
     {trace::spy::build_session_record(10, 5 * kMs, kWall1), trace::spy::build_session_record(20, 2 * kMs, kWall2),
      open_call(10, 9 * kMs), open_call(20, 3 * kMs), open_call(11, 4 * kMs)},
     {kWall1, kWall2, kWall1 + 4 * kMs, kWall2 + kMs, kWall2 + 2 * kMs}},
    // A call before any session record has no wall clock.
    {"CallBeforeTheSession",
     {open_call(10, 4 * kMs), trace::spy::build_session_record(10, 5 * kMs, kWall1), open_call(10, 6 * kMs)},
     {0, kWall1, kWall1 + kMs}},
};

class WallClock : public ::testing::TestWithParam<WallClockCase> {};

TEST_P(WallClock, EachEventIsDatedFromItsProcesssAnchor) {
    const auto events = trace::decode_line(trace::spy::read_record_file(file_of(GetParam().records)));
    std::vector<std::uint64_t> wall;
    for (const auto& e : events) wall.push_back(e.wall_ns);
    EXPECT_EQ(wall, GetParam().wall_ns);
}

INSTANTIATE_TEST_SUITE_P(Records, WallClock, ::testing::ValuesIn(kWallClocks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A call that did what it should reads as such: every function the meanings
// know has a meaning for its own success code, so a decoded COM_Write that
// wrote every byte never reads as "a result code COM_Write does not use".
TEST(ResultMeanings, EveryFunctionNamesItsSuccess) {
    std::vector<std::string> functions;
    for (const auto& row : trace::result_meaning_table()) {
        if (std::ranges::find(functions, row.function) == functions.end()) functions.emplace_back(row.function);
    }
    ASSERT_FALSE(functions.empty());
    for (const auto& function : functions) {
        const std::string meaning = trace::result_meaning(function, trace::success_code(function));
        EXPECT_FALSE(meaning.starts_with("a result code")) << function << ": " << meaning;
    }
}
