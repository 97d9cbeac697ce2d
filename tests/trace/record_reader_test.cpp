// The record reader on files of two processes, each filling 64 KiB regions
// of its own, with one kind of damage at a time: every whole record outside
// the damage is read, the damage is reported where it starts, and reading
// resumes at the next whole record. Each file is read whole and a few bytes
// at a time, which must not change what is read.
#include <gtest/gtest.h>

#include <trace/record_reader.h>
#include <trace/spy_record.h>
#include <trace/spy_record_builder.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using trace::Bytes;
using trace::spy::Function;
using trace::spy::Problem;
using trace::spy::RecordReader;

constexpr std::size_t kGranule = trace::spy::kRegionGranule;

// A file and where each of its records starts.
struct Layout {
    Bytes file;
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> region_ends;  // the zero tail of each full region ends here
};

Bytes one_byte_read(std::int32_t port, std::uint64_t at_ns, std::uint8_t c) {
    trace::spy::RecordFields f;
    f.function = Function::COM_Read;
    f.port = port;
    f.thread = static_cast<std::uint32_t>(port);
    f.started_ns = at_ns;
    f.ended_ns = at_ns + 1000;
    f.result = 1;
    f.args = {port, 1, 1};
    const Bytes one = {c};
    f.received = one;
    return trace::spy::build_record(f);
}

// Process 1 and process 2 take turns: a region of `per_region` records
// each, its unused end zero up to the next multiple of the granule; the
// last region of each is given back (no zero tail).
Layout two_processes(std::size_t regions, std::size_t per_region) {
    Layout l;
    l.file = trace::spy::header_bytes();
    std::uint64_t t = 1'000'000;
    for (std::size_t region = 0; region < regions; ++region) {
        const auto port = static_cast<std::int32_t>(1 + region % 2);
        for (std::size_t i = 0; i < per_region; ++i) {
            const Bytes r = one_byte_read(port, t += 5000, static_cast<std::uint8_t>('0' + i % 10));
            l.offsets.push_back(l.file.size());
            l.file.insert(l.file.end(), r.begin(), r.end());
        }
        if (region + 2 < regions) {
            l.file.resize((l.file.size() / kGranule + 1) * kGranule);
            l.region_ends.push_back(l.file.size());
        }
    }
    return l;
}

// Reads at most `step` bytes at a time, as a pipe may hand them over.
class TrickleSource final : public trace::spy::RecordSource {
public:
    TrickleSource(std::span<const std::uint8_t> bytes, std::size_t step) : bytes_(bytes), step_(step) {}
    std::size_t read(std::span<std::uint8_t> into) override {
        const std::size_t n = std::min({into.size(), bytes_.size(), step_});
        std::copy_n(bytes_.begin(), n, into.begin());
        bytes_ = bytes_.subspan(n);
        return n;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t step_;
};

struct Read {
    std::vector<std::size_t> call_offsets;
    std::vector<Problem> problems;
};

Read read_all(trace::spy::RecordSource& source) {
    Read read;
    RecordReader reader(source);
    EXPECT_TRUE(reader.read_header()) << reader.header_problem();
    trace::spy::Call call;
    Problem problem;
    for (;;) {
        const auto next = reader.next(call, problem);
        if (next == RecordReader::Next::end) break;
        if (next == RecordReader::Next::call) {
            read.call_offsets.push_back(static_cast<std::size_t>(call.offset));
        } else {
            read.problems.push_back(problem);
        }
    }
    return read;
}

// Records 0-39 in process 1's first region, 40-79 in process 2's, and so on:
// 2.6 MB, more than the reader holds at once.
constexpr std::size_t kRegions = 40;
constexpr std::size_t kPerRegion = 40;

// Where damage starts, and where the next whole record starts.
struct Span {
    std::size_t first;
    std::size_t resumed;
};

struct DamageCase {
    const char* name;
    std::function<Span(Layout&)> damage;
    Problem::Kind kind;
    std::string what;  // part of the problem in words
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Rewrites record i's checksum after a change to its fields.
void reseal(Layout& l, std::size_t i) {
    const std::size_t at = l.offsets[i];
    const std::size_t length = trace::spy::get_u32(l.file.data() + at);
    trace::spy::put_u32(l.file.data() + at + length - 4, trace::spy::checksum({l.file.data() + at, length - 4}));
}

const DamageCase kDamage[] = {
    {"OneFlippedByte",
     [](Layout& l) {
         l.file[l.offsets[25] + 30] ^= 0x10;
         return Span{l.offsets[25], l.offsets[26]};
     },
     Problem::Kind::damaged, "checksum is wrong"},
    {"ImpossibleLength",
     [](Layout& l) {
         trace::spy::put_u32(l.file.data() + l.offsets[25], 7);
         return Span{l.offsets[25], l.offsets[26]};
     },
     Problem::Kind::damaged, "impossible length (7)"},
    // Not the last record cut short: whole records follow it.
    {"LengthPastTheEndOfTheFile",
     [](Layout& l) {
         const std::size_t i = l.offsets.size() - 5;
         trace::spy::put_u32(l.file.data() + l.offsets[i], trace::spy::kMaxRecordSize);
         return Span{l.offsets[i], l.offsets[i + 1]};
     },
     Problem::Kind::damaged, "impossible length"},
    {"FieldsDoNotAddUp",
     [](Layout& l) {
         const std::size_t sent_length = l.offsets[25] + trace::spy::kFixedSize + 3 * 8;
         trace::spy::put_u32(l.file.data() + sent_length, 1);
         reseal(l, 25);
         return Span{l.offsets[25], l.offsets[26]};
     },
     Problem::Kind::damaged, "fields do not add up"},
    // A record's length still zero with its body copied: the process died
    // while another thread's record after it was whole.
    {"UnfinishedRecordBeforeAnotherThreadsRecord",
     [](Layout& l) {
         trace::spy::put_u32(l.file.data() + l.offsets[25], 0);
         return Span{l.offsets[25], l.offsets[26]};
     },
     Problem::Kind::unfinished, "did not finish"},
    // A page of zeros over records 25 to 27, ending inside record 28.
    {"ZeroedStretch",
     [](Layout& l) {
         std::fill(l.file.begin() + static_cast<std::ptrdiff_t>(l.offsets[25]),
                   l.file.begin() + static_cast<std::ptrdiff_t>(l.offsets[28] + 10), 0);
         return Span{l.offsets[25], l.offsets[29]};
     },
     Problem::Kind::unfinished, "did not finish"},
    // The unused end of process 1's first region overwritten: process 2's
    // region after it is read whole.
    {"GarbageInAnUnusedTail",
     [](Layout& l) {
         const std::size_t tail = l.offsets[kPerRegion - 1] + (l.offsets[1] - l.offsets[0]);
         for (std::size_t i = tail; i < l.region_ends[0]; ++i) l.file[i] = static_cast<std::uint8_t>(i * 7 + 1);
         return Span{tail, l.region_ends[0]};
     },
     Problem::Kind::damaged, ""},
    // The first record of process 2's first region, right at the granule.
    {"FirstRecordOfARegion",
     [](Layout& l) {
         l.file[l.offsets[kPerRegion] + 9] ^= 0xFF;
         return Span{l.offsets[kPerRegion], l.offsets[kPerRegion + 1]};
     },
     Problem::Kind::damaged, "checksum is wrong"},
};

class DamagedRecords : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedRecords, AreReportedAndEveryOtherRecordIsRead) {
    const DamageCase& c = GetParam();
    Layout l = two_processes(kRegions, kPerRegion);
    const auto [first, resumed] = c.damage(l);
    std::vector<std::size_t> expected;
    for (const std::size_t offset : l.offsets) {
        if (offset < first || offset >= resumed) expected.push_back(offset);
    }

    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{61}, std::size_t{4096}}) {
        SCOPED_TRACE(step == 0 ? std::string("read whole") : "read " + std::to_string(step) + " bytes at a time");
        trace::spy::SpanSource whole(l.file);
        TrickleSource trickle(l.file, step);
        const Read read = step == 0 ? read_all(whole) : read_all(trickle);
        EXPECT_EQ(read.call_offsets, expected);
        ASSERT_EQ(read.problems.size(), 1u);
        const Problem& p = read.problems[0];
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.offset, first);
        EXPECT_EQ(p.offset + p.skipped_bytes, resumed);
        EXPECT_TRUE(p.resumed);
        EXPECT_NE(p.what.find(c.what), std::string::npos) << p.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedRecords, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage with no whole record after it ends the file; a record cut by the
// end of the file is torn, not damaged.
TEST(DamagedRecords, AtTheEndNothingIsResumed) {
    Layout l = two_processes(2, 10);
    const std::size_t last = l.offsets.back();
    Bytes damaged = l.file;
    damaged[last + 20] ^= 1;
    trace::spy::SpanSource source(damaged);
    const Read read = read_all(source);
    EXPECT_EQ(read.call_offsets.size(), l.offsets.size() - 1);
    ASSERT_EQ(read.problems.size(), 1u);
    EXPECT_EQ(read.problems[0].kind, Problem::Kind::damaged);
    EXPECT_FALSE(read.problems[0].resumed);
    EXPECT_EQ(read.problems[0].offset + read.problems[0].skipped_bytes, damaged.size());

    const Bytes torn(l.file.begin(), l.file.end() - 3);
    trace::spy::SpanSource torn_source(torn);
    const Read cut = read_all(torn_source);
    ASSERT_EQ(cut.problems.size(), 1u);
    EXPECT_EQ(cut.problems[0].kind, Problem::Kind::torn);
    EXPECT_EQ(cut.problems[0].offset, last);
}

// What read_record_file makes of the first damage, and of the whole file.
TEST(DamagedRecords, TheFileReadWholeSaysItIsDamaged) {
    Layout l = two_processes(kRegions, kPerRegion);
    l.file[l.offsets[25] + 30] ^= 0x10;
    const auto file = trace::spy::read_record_file(l.file);
    EXPECT_EQ(file.ending, trace::spy::Ending::damaged);
    EXPECT_EQ(file.problem_offset, l.offsets[25]);
    EXPECT_EQ(file.unread_bytes, l.offsets[26] - l.offsets[25]);
    EXPECT_EQ(file.calls.size(), l.offsets.size() - 1);
    ASSERT_EQ(file.problems.size(), 1u);
    EXPECT_EQ(file.problems[0].after_calls, 25u);
}

struct HeaderCase {
    const char* name;
    Bytes file;
    std::string problem;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

Bytes with_version(std::uint8_t version) {
    Bytes b = trace::spy::header_bytes();
    b[8] = version;
    return b;
}

const HeaderCase kHeaders[] = {
    {"Empty", {}, "the file is empty"},
    {"ShorterThanAHeader", Bytes{'T', 'V', 'X'}, "not a spy record"},
    {"Text", Bytes(64, 'x'), "not a spy record"},
    {"LaterVersion", with_version(9), "record format version 9"},
    {"VersionZero", with_version(0), "record format version 0"},
};

class Headers : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Headers, NoRecordIsRefusedWithAReason) {
    trace::spy::SpanSource source(GetParam().file);
    RecordReader reader(source);
    EXPECT_FALSE(reader.read_header());
    EXPECT_NE(reader.header_problem().find(GetParam().problem), std::string::npos) << reader.header_problem();
}

INSTANTIATE_TEST_SUITE_P(Files, Headers, ::testing::ValuesIn(kHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

// A source that fails part way: what came before is read, then the failure
// is reported once.
TEST(RecordReader, AReadErrorIsReportedOnce) {
    class Failing final : public trace::spy::RecordSource {
    public:
        explicit Failing(Bytes bytes) : bytes_(std::move(bytes)) {}
        std::size_t read(std::span<std::uint8_t> into) override {
            if (done_) return 0;
            done_ = true;
            const std::size_t n = std::min(into.size(), bytes_.size());
            std::copy_n(bytes_.begin(), n, into.begin());
            return n;
        }
        std::string error() const override { return done_ ? "Input/output error" : ""; }

    private:
        Bytes bytes_;
        bool done_ = false;
    };
    const Layout l = two_processes(1, 5);
    Failing source(l.file);
    const Read read = read_all(source);
    EXPECT_EQ(read.call_offsets, l.offsets);
    ASSERT_EQ(read.problems.size(), 1u);
    EXPECT_EQ(read.problems[0].kind, Problem::Kind::unreadable);
    EXPECT_NE(read.problems[0].text().find("Input/output error"), std::string::npos);
}

}  // namespace
