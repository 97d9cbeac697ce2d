// orvel trace --diff A B on pairs of records built in memory: what counts as
// the same session (times, threads, processes, handles and the library's own
// nested calls may differ, the ports may interleave differently), where two
// records part (a written byte, a result, one record shorter) with both
// sides decoded, and the exit status for each, for a record that is none and
// for a record from standard input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <trace/spy_record_builder.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

using tool_test::run_orvel;
using trace::Bytes;
using trace::spy::Function;

constexpr std::uint64_t kMs = 1'000'000;

// What may differ between two runs of one session.
struct Run {
    std::int64_t pid = 900;
    std::uint64_t start_ns = 100 * kMs;
    std::uint64_t step_ns = 2 * kMs;
    std::int64_t handle = 3;    // what GetCommHandle returns
    bool nested_calls = false;  // the library's own calls within a call, recorded as nested
};

struct Exchange {
    Bytes command;  // the frame's body from LN on (wire_frame adds the rest)
    Bytes reply;
    std::int64_t read_result = 1;
};

// The card powered up, SELECT 3F01 answered 61 06, then GET RESPONSE
// answered 3F0138000000 90 00, as the simulator answers them.
std::vector<Exchange> select_exchanges() {
    return {
        {{0x6E, 0x02, 0x00, 0x00}, {0x00, 0x3B, 0x04, 0x53, 0x49, 0x4D, 0x31}},
        {{0xDA, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01}, {0x00, 0x61, 0x06}},
        {{0xDB, 0x00, 0xC0, 0x00, 0x00, 0x06}, {0x00, 0x3F, 0x01, 0x38, 0x00, 0x00, 0x00, 0x90, 0x00}},
    };
}

class Recorder {
public:
    explicit Recorder(const Run& run) : run_(run), t_(run.start_ns) {}

    Bytes call(Function function, std::int32_t port, std::int64_t result, std::vector<std::int64_t> args,
               const Bytes& sent = {}, const Bytes& received = {}, std::uint8_t flags = 0) {
        trace::spy::RecordFields f;
        f.function = function;
        f.flags = flags;
        f.port = port;
        f.thread = static_cast<std::uint32_t>(run_.pid + port);
        f.started_ns = t_ += run_.step_ns;
        f.ended_ns = t_ + kMs;
        f.result = result;
        f.args = std::move(args);
        f.sent = sent;
        f.received = received;
        return trace::spy::build_record(f);
    }

    // A port opened, its handle asked for, then the exchanges; with
    // `helpers`, each command's check character made by the block helper
    // (a call without a port) before it is written.
    std::vector<Bytes> port_session(std::int32_t port, const std::vector<Exchange>& exchanges, bool helpers = false) {
        std::vector<Bytes> records;
        if (run_.nested_calls) records.push_back(call(Function::COM_Setting, port, 1, {port, 9600}, {}, {}, 1));
        records.push_back(call(Function::COM_Open, port, 1, {port}));
        records.push_back(call(Function::GetCommHandle, port, run_.handle, {port}));
        for (const auto& x : exchanges) {
            const Bytes command = trace::spy::wire_frame(x.command);
            const Bytes reply = trace::spy::wire_frame(x.reply);
            if (helpers) {
                Bytes block = {0x60, static_cast<std::uint8_t>(x.command.size())};
                block.insert(block.end(), x.command.begin(), x.command.end());
                Bytes checked = block;
                std::uint8_t check = 0;
                for (auto b : block) check ^= b;
                checked.push_back(check);
                records.push_back(call(Function::Make_1Byte_BCC, -1, 0, {1, static_cast<std::int64_t>(block.size())},
                                       block, checked));
            }
            records.push_back(
                call(Function::COM_Write, port, 1, {port, 1, static_cast<std::int64_t>(command.size())}, command));
            records.push_back(call(Function::COM_Read, port, x.read_result,
                                   {port, 1, static_cast<std::int64_t>(reply.size())}, {},
                                   x.read_result ? reply : Bytes(reply.begin(), reply.begin() + 4)));
        }
        return records;
    }

    Bytes session_record() const {
        const std::string program = "/opt/term-" + std::to_string(run_.pid);
        const Bytes path(program.begin(), program.end());
        return trace::spy::build_session_record(run_.pid, run_.start_ns, 1'700'000'000'000'000'000 + run_.start_ns,
                                                path, path);
    }

private:
    Run run_;
    std::uint64_t t_;
};

Bytes file_of(const std::vector<Bytes>& records) {
    Bytes file = trace::spy::header_bytes();
    for (const auto& r : records) file.insert(file.end(), r.begin(), r.end());
    return file;
}

// One port's session as a whole record file.
Bytes record(const Run& run, const std::vector<Exchange>& exchanges, bool helpers = false) {
    Recorder recorder(run);
    std::vector<Bytes> records = {recorder.session_record()};
    for (auto& r : recorder.port_session(7, exchanges, helpers)) records.push_back(std::move(r));
    return file_of(records);
}

// Two ports' sessions in one record: alternating call by call, or the
// second port's whole session first.
Bytes two_ports(const Run& run, bool alternate) {
    Recorder recorder(run);
    const auto seven = recorder.port_session(7, select_exchanges());
    const auto eight = recorder.port_session(8, select_exchanges());
    std::vector<Bytes> records = {recorder.session_record()};
    if (alternate) {
        for (std::size_t i = 0; i < seven.size(); ++i) {
            records.push_back(seven[i]);
            records.push_back(eight[i]);
        }
    } else {
        records.insert(records.end(), eight.begin(), eight.end());
        records.insert(records.end(), seven.begin(), seven.end());
    }
    return file_of(records);
}

const Run kField;
const Run kReplay = {.pid = 4242, .start_ns = 7000 * kMs, .step_ns = 5 * kMs, .handle = 11, .nested_calls = true};

std::vector<Exchange> with(std::function<void(std::vector<Exchange>&)> change) {
    auto exchanges = select_exchanges();
    change(exchanges);
    return exchanges;
}

struct DiffCase {
    const char* name;
    Bytes first;
    Bytes second;
    int exit_status;
    std::vector<std::string> shown;  // each printed, in this order
};

void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

const DiffCase kCases[] = {
    {"SameSessionAnotherRun",
     record(kField, select_exchanges()),
     record(kReplay, select_exchanges()),
     0,
     {"the same 8 calls (1 port)\n"}},
    {"PortsInterleavedDifferently",
     two_ports(kField, true),
     two_ports(kReplay, false),
     0,
     {"the same 16 calls (2 ports)\n"}},
    {"WrittenByte",
     record(kField, select_exchanges()),
     record(kReplay, with([](auto& x) { x[1].command.back() = 0x02; })),
     1,
     {"part ways on COM7 at its call 5, after 4 equal calls on it",
      "bytes written differ from byte 20: 31 32 41 03 in the first record, 32 32 39 03 in the second",
      "before it, in both:", "#1 < status 00 ATR 3B0453494D31", "the first record (", "[5]",
      "#2 > card-input  SELECT FILE", "data 3F01", "[6]", "the second record (", "[5]", "data 3F02"}},
    // The block helper parts first, as it builds the frame that then parts
    // on the line: the line's parting is shown first.
    {"HelperPartsBeforeTheLine",
     record(kField, select_exchanges(), true),
     record(kReplay, with([](auto& x) { x[1].command.back() = 0x02; }), true),
     1,
     {"part ways on COM7 at its call 5, after 4 equal calls on it (5 in all)", "data 3F01", "data 3F02",
      "the calls without a port parted before the line did, at their call 2:",
      "bytes passed in differ from byte 10: 01 in the first record, 02 in the second", "before it, in both:", "[1]",
      "Make_1Byte_BCC(1, 6)", "in 60046E020000  out 60046E02000008", "the first record (", "[2]",
      "in 6008DA00A40000023F01", "the second record (", "[2]", "in 6008DA00A40000023F02"}},
    {"Result",
     record(kField, select_exchanges()),
     record(kReplay, with([](auto& x) { x[2].read_result = 0; })),
     1,
     {"at its call 8", "bytes read differ from byte 5", "result: 1 in the first record, 0 in the second",
      "the first record (", "#3 < status 00 data 3F0138000000 SW 90 00", "the second record (",
      "#3 read of 25 bytes timed out"}},
    {"SecondShorter",
     record(kField, select_exchanges()),
     record(kReplay, with([](auto& x) { x.pop_back(); })),
     1,
     {"at its call 7, after 6 equal calls", "the second record has no call 7 on this port (it has 6)",
      "the first record (", "[7]", "GET RESPONSE", "[8]", "the second record (", "has no call 7 on COM7"}},
    {"FirstShorter",
     record(kField, with([](auto& x) { x.pop_back(); })),
     record(kReplay, select_exchanges()),
     1,
     {"the first record has no call 7 on this port", "has no call 7 on COM7", "the second record (", "[7]"}},
    // The application changed: it clears the receive queue before SELECT.
    {"AnotherCall",
     record(kField, select_exchanges()),
     [] {
         Recorder recorder(kReplay);
         std::vector<Bytes> records = recorder.port_session(7, select_exchanges());
         records.insert(records.end() - 4, recorder.call(Function::COM_RxBuffer_Clear, 7, 1, {7}));  // before SELECT
         records.insert(records.begin(), recorder.session_record());
         return file_of(records);
     }(),
     1,
     {"at its call 5, after 4 equal calls", "function: COM_Write in the first record, COM_RxBuffer_Clear in the second",
      "the first record (", "[5]", "SELECT FILE", "the second record (", "[5]", "COM_RxBuffer_Clear(7)", "[6]",
      "SELECT FILE"}},
    {"OtherPortDiffers",
     two_ports(kField, true),
     [] {
         Recorder recorder(kReplay);
         std::vector<Bytes> records = {recorder.session_record()};
         for (auto& r : recorder.port_session(7, select_exchanges())) records.push_back(std::move(r));
         for (auto& r : recorder.port_session(8, with([](auto& x) { x[2].reply[7] = 0x6A; })))
             records.push_back(std::move(r));
         return file_of(records);
     }(),
     1,
     {"part ways on COM8 at its call 8", "bytes read differ from byte", "SW 90 00", "SW 6A 00"}},
};

class TraceDiff : public ::testing::TestWithParam<DiffCase> {
protected:
    void SetUp() override {
        char dir[] = "/tmp/orvel-diff-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const Bytes& bytes) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::string dir_;
};

TEST_P(TraceDiff, ShowsWhereTheRecordsPart) {
    const DiffCase& c = GetParam();
    const auto run = run_orvel({"trace", "--diff", write("a.rec", c.first), write("b.rec", c.second)});
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    std::size_t at = 0;
    for (const auto& text : c.shown) {
        const auto found = run.out.find(text, at);
        ASSERT_NE(found, std::string::npos) << "\"" << text << "\" after offset " << at << " in:\n" << run.out;
        at = found + text.size();
    }
}

// The JSON says the same, in fields: the outcome, where, and both sides'
// calls with their decoded events.
TEST_P(TraceDiff, JsonSaysTheSame) {
    const DiffCase& c = GetParam();
    const auto run = run_orvel({"trace", "--diff", write("a.rec", c.first), write("b.rec", c.second), "--json"});
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    ASSERT_EQ(run.out_lines().size(), 1u) << run.out;
    const auto j = nlohmann::json::parse(run.out);
    EXPECT_EQ(j["result"], c.exit_status == 0 ? "same" : "different");
    if (c.exit_status == 0) return;
    const auto number = j["call"].get<std::size_t>();
    EXPECT_EQ(j["before"].size(), 3u);
    for (const char* side : {"first", "second"}) {
        if (j[side].empty()) continue;  // that record has no such call
        EXPECT_EQ(j[side][0]["call"], number) << side;
        EXPECT_EQ(j[side][0]["events"][0]["port"], j["port"]) << side;
    }
    EXPECT_FALSE(j["first"].empty() && j["second"].empty());
    EXPECT_NE(run.out.find(j["difference"].get<std::string>()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(RecordPairs, TraceDiff, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class TraceDiffInputs : public TraceDiff {};

// A side that holds no record: exit status 2, naming it, and nothing compared.
TEST_F(TraceDiffInputs, ASideThatHoldsNoRecord) {
    const std::string good = write("a.rec", record(kField, select_exchanges()));
    const std::string notes = write("notes.txt", Bytes{'n', 'o', 't', 'e', 's', '\n'});
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--diff", good, notes}, "notes.txt: "},
        {{"--diff", notes, good}, "notes.txt: "},
        {{"--diff", good, dir_ + "/none.rec"}, "none.rec: No such file or directory"},
        {{"--diff", dir_, good}, "is a directory, not a record file"},
        {{"--diff", "-", "-"}, "only one of the two records can come from standard input"},
        {{"--diff", good}, "--diff"},
        {{good, "--diff", good, good}, "either a record FILE or --diff A B"},
        {{"--diff", good, good, "--pcapng", dir_ + "/c.pcapng"}, "--calls and --pcapng do not apply"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"trace"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_orvel(args);
        EXPECT_EQ(run.exit_status, 2) << c.message << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << c.message;
    }
}

// Either side may come through a pipe: the same answer as from the files.
TEST_F(TraceDiffInputs, OneSideFromStandardInput) {
    write("a.rec", record(kField, select_exchanges()));
    write("b.rec", record(kReplay, with([](auto& x) { x[1].command.back() = 0x02; })));
    const std::string orvel = ORVEL_TOOL_PATH;
    const auto status = [&](const std::string& line) {
        const int s = std::system(("cd '" + dir_ + "' && " + line).c_str());
        return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    };
    EXPECT_EQ(status(orvel + " trace --diff a.rec b.rec >files.txt"), 1);
    EXPECT_EQ(status("cat b.rec | " + orvel + " trace --diff a.rec - >second.txt"), 1);
    EXPECT_EQ(status("cat a.rec | " + orvel + " trace --diff - b.rec >first.txt"), 1);
    auto read = [&](const std::string& name) {
        std::ifstream in(dir_ + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string files = read("files.txt");
    EXPECT_NE(files.find("data 3F02"), std::string::npos) << files;
    auto named = [](std::string text, const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    EXPECT_EQ(read("second.txt"), named(files, "(b.rec)", "(standard input)"));
    EXPECT_EQ(read("first.txt"), named(files, "(a.rec)", "(standard input)"));
}

// A damaged stretch is reported on standard error and the comparison goes
// on past it: the call it held is missing from that side, which is where
// the records part.
TEST_F(TraceDiffInputs, ADamagedStretchIsReportedAndPassed) {
    Bytes damaged = record(kField, select_exchanges());
    const Bytes whole = damaged;
    damaged[damaged.size() - 60] ^= 0x01;  // in the last record, GET RESPONSE's reply
    const auto run = run_orvel({"trace", "--diff", write("a.rec", damaged), write("b.rec", whole)});
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find("a.rec: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("checksum is wrong"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("the first record has no call 8 on this port (it has 7)"), std::string::npos) << run.out;
}

// Each side's events are those orvel trace --calls --json prints for the
// same calls.
TEST_F(TraceDiffInputs, EventsAsTraceDecodesThem) {
    const std::string first = write("a.rec", record(kField, select_exchanges()));
    const std::string second = write("b.rec", record(kReplay, with([](auto& x) { x[2].reply[7] = 0x6A; })));
    const auto diff = run_orvel({"trace", "--diff", first, second, "--json"});
    ASSERT_EQ(diff.exit_status, 1) << diff.err;
    const auto j = nlohmann::json::parse(diff.out);
    for (const auto& [side, path] : {std::pair{"first", first}, std::pair{"second", second}}) {
        const auto trace = run_orvel({"trace", "--calls", "--json", path});
        ASSERT_EQ(trace.exit_status, 0) << trace.err;
        const auto lines = trace.out_lines();
        ASSERT_FALSE(j[side].empty());
        const auto& events = j[side].back()["events"];
        ASSERT_GE(lines.size(), events.size());
        // The parting call is the record's last: its events end the trace.
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i], nlohmann::json::parse(lines[lines.size() - events.size() + i])) << side;
        }
    }
}

}  // namespace
