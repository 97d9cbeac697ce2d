// orvel trace as a user runs it: what it refuses before reading a byte (a
// directory, a device, a file that is no record, an output that is the
// record itself), its exit status for a whole, damaged, torn or unfinished
// record, and its capture and the simulator's read back by tshark: dated by
// the wall clock, each reply shown as a reply with its status word.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <trace/frame.h>
#include <trace/spy_record_builder.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

using namespace std::chrono_literals;
using tool_test::run_orvel;
using trace::Bytes;
using trace::spy::Function;

constexpr std::int32_t kPort = 7;
constexpr std::uint64_t kMs = 1'000'000;

std::uint64_t wall_now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

Bytes transfer(Function function, std::uint64_t at_ns, const Bytes& sent, const Bytes& received) {
    trace::spy::RecordFields f;
    f.function = function;
    f.port = kPort;
    f.thread = 900;
    f.started_ns = at_ns;
    f.ended_ns = at_ns + kMs;
    f.result = 1;
    f.args = {kPort, 1, static_cast<std::int64_t>(sent.size() + received.size())};
    f.sent = sent;
    f.received = received;
    return trace::spy::build_record(f);
}

// The card powered up, SELECT 3F01 answered 61 06, then GET RESPONSE
// answered 3F0138000000 90 00, as the simulator answers them; process 900
// dated by the wall clock now.
std::vector<Bytes> select_session() {
    const Bytes program = {'/', 'b', 'i', 'n', '/', 't', 'e', 'r', 'm'};
    std::vector<Bytes> records = {trace::spy::build_session_record(900, 100 * kMs, wall_now_ns(), program, program)};
    const std::vector<std::pair<Bytes, Bytes>> exchanges = {
        {{0x6E, 0x02, 0x00, 0x00}, {0x00, 0x3B, 0x04, 0x53, 0x49, 0x4D, 0x31}},
        {{0xDA, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01}, {0x00, 0x61, 0x06}},
        {{0xDB, 0x00, 0xC0, 0x00, 0x00, 0x06}, {0x00, 0x3F, 0x01, 0x38, 0x00, 0x00, 0x00, 0x90, 0x00}},
    };
    std::uint64_t t = 101 * kMs;
    for (const auto& [command, reply] : exchanges) {
        records.push_back(transfer(Function::COM_Write, t += 2 * kMs, trace::spy::wire_frame(command), {}));
        records.push_back(transfer(Function::COM_Read, t += 2 * kMs, {}, trace::spy::wire_frame(reply)));
    }
    return records;
}

Bytes file_of(const std::vector<Bytes>& records) {
    Bytes file = trace::spy::header_bytes();
    for (const auto& r : records) file.insert(file.end(), r.begin(), r.end());
    return file;
}

class TraceCommand : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/orvel-trace-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const Bytes& bytes) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    static Bytes read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Runs a shell command line in the test's folder; its exit status.
    int shell(const std::string& line) const {
        const int status = std::system(("cd '" + dir_ + "' && " + line).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_;
};

// ---- what orvel trace reads and writes ---------------------------------------

struct InputCase {
    const char* name;
    // Makes the input in the test's folder; returns the arguments after `trace`.
    std::function<std::vector<std::string>(const std::string& dir)> arguments;
    int exit_status;
    std::string message;  // part of what it says on stderr; empty: nothing
    std::string shown;    // part of what it prints
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

std::string put(const std::string& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

const Bytes kWhole = file_of(select_session());

const InputCase kInputs[] = {
    {"Directory", [](const std::string& dir) { return std::vector<std::string>{dir}; }, 2,
     "is a directory, not a record file", ""},
    {"DevZero", [](const std::string&) { return std::vector<std::string>{"/dev/zero"}; }, 2,
     "/dev/zero is a character device, not a record file", ""},
    {"DevNull", [](const std::string&) { return std::vector<std::string>{"/dev/null"}; }, 2,
     "/dev/null is a character device", ""},
    {"Missing", [](const std::string& dir) { return std::vector<std::string>{dir + "/none.rec"}; }, 2,
     "No such file or directory", ""},
    {"Empty", [](const std::string& dir) { return std::vector<std::string>{put(dir, "empty.rec", {})}; }, 2,
     "the file is empty", ""},
    {"NotARecord",
     [](const std::string& dir) {
         return std::vector<std::string>{put(dir, "notes.txt", Bytes{'n', 'o', 't', 'e', 's', '\n'})};
     },
     2, "not a spy record", ""},
    {"CaptureIsADirectory",
     [](const std::string& dir) {
         return std::vector<std::string>{put(dir, "s.rec", kWhole), "--pcapng", dir};
     },
     2, "is a directory; name another file", ""},
    {"Whole", [](const std::string& dir) { return std::vector<std::string>{put(dir, "s.rec", kWhole)}; }, 0, "",
     "#3 < status 00 data 3F0138000000 SW 90 00"},
    {"Damaged",
     [](const std::string& dir) {
         Bytes damaged = kWhole;
         damaged[kWhole.size() - 40] ^= 0x01;            // in the last record
         damaged[trace::spy::kHeaderSize + 60] ^= 0x01;  // in the session record
         return std::vector<std::string>{put(dir, "s.rec", damaged)};
     },
     1, "checksum is wrong at offset 16: ", "#2 > card-input  SELECT FILE"},
    {"Torn",
     [](const std::string& dir) {
         return std::vector<std::string>{put(dir, "s.rec", Bytes(kWhole.begin(), kWhole.end() - 9))};
     },
     1, "the last record is cut short", "#3 > card-output GET RESPONSE"},
    {"Unfinished",
     [](const std::string& dir) {
         std::vector<Bytes> records = select_session();
         std::fill_n(records[3].begin(), 4, 0);  // SELECT's reply: its length never copied
         return std::vector<std::string>{put(dir, "s.rec", file_of(records))};
     },
     1, "a record the process did not finish writing (lost)", "process 900"},
};

class TraceInputs : public TraceCommand, public ::testing::WithParamInterface<InputCase> {};

TEST_P(TraceInputs, ExitStatusAndMessage) {
    const InputCase& c = GetParam();
    std::vector<std::string> args = {"trace"};
    for (auto& a : c.arguments(dir_)) args.push_back(a);
    const auto run = run_orvel(args);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    if (c.message.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_LT(run.err.size(), 1000u) << run.err;
    }
    if (!c.shown.empty()) {
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Records, TraceInputs, ::testing::ValuesIn(kInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// The capture may not overwrite the record it is made from, by whatever
// name it is given; the record is left as it was.
TEST_F(TraceCommand, TheCaptureIsNeverTheRecord) {
    const std::string record = write("s.rec", kWhole);
    ASSERT_EQ(link(record.c_str(), (dir_ + "/hard.rec").c_str()), 0);
    ASSERT_EQ(symlink("s.rec", (dir_ + "/soft.rec").c_str()), 0);
    for (const std::string& output : {record, dir_ + "/./s.rec", dir_ + "/hard.rec", dir_ + "/soft.rec"}) {
        const auto run = run_orvel({"trace", record, "--pcapng", output});
        EXPECT_EQ(run.exit_status, 2) << output;
        EXPECT_NE(run.err.find("is the record being read"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << output;
        EXPECT_EQ(read(record), kWhole) << output;
    }
}

// Output appended to the record would make it grow as it is read.
TEST_F(TraceCommand, StandardOutputIsNeverTheRecord) {
    write("s.rec", kWhole);
    EXPECT_EQ(shell(std::string(ORVEL_TOOL_PATH) + " trace s.rec >>s.rec 2>err.txt"), 2);
    EXPECT_EQ(read(dir_ + "/s.rec"), kWhole);
    const Bytes err = read(dir_ + "/err.txt");
    EXPECT_NE(std::string(err.begin(), err.end()).find("standard output is the record being read"), std::string::npos);
}

// A record through a pipe ("-", standard input) decodes as from its file.
TEST_F(TraceCommand, ARecordThroughAPipe) {
    write("s.rec", kWhole);
    const std::string orvel = ORVEL_TOOL_PATH;
    EXPECT_EQ(shell("cat s.rec | " + orvel + " trace - >piped.txt && " + orvel + " trace s.rec >file.txt"), 0);
    EXPECT_EQ(read(dir_ + "/piped.txt"), read(dir_ + "/file.txt"));
    EXPECT_FALSE(read(dir_ + "/piped.txt").empty());
}

// JSON of characters off the line that are no UTF-8 (a reply abandoned
// half-way), and the wall clock of each event.
TEST_F(TraceCommand, JsonOfAnyBytesWithTheWallClock) {
    std::vector<Bytes> records = select_session();
    records.push_back(transfer(Function::COM_Read, 200 * kMs, {}, {0xFF, 0xFE, '6', '0'}));
    records.push_back(transfer(Function::COM_RxBuffer_Clear, 210 * kMs, {}, {}));
    const auto run = run_orvel({"trace", "--json", write("s.rec", file_of(records))});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const auto now = static_cast<double>(wall_now_ns());
    bool abandoned = false;
    for (const auto& line : run.out_lines()) {
        const auto j = nlohmann::json::parse(line);
        abandoned = abandoned || j["event"] == "incomplete";
        ASSERT_TRUE(j.contains("time_unix_ns")) << line;
        EXPECT_LT(std::abs(j["time_unix_ns"].get<double>() - now), 60e9) << line;
    }
    EXPECT_TRUE(abandoned) << run.out;
}

// ---- captures read back by tshark --------------------------------------------

std::string tshark_program() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/tshark";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// One line of fields per packet, tab-separated.
std::vector<std::vector<std::string>> tshark_fields(const std::string& capture,
                                                    const std::vector<std::string>& fields) {
    std::string command = tshark_program() + " -r '" + capture + "' -T fields -E occurrence=f";
    for (const auto& f : fields) command += " -e " + f;
    command += " 2>/dev/null";
    std::vector<std::vector<std::string>> packets;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return packets;
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    pclose(pipe);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> values;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) values.push_back(cell);
        values.resize(fields.size());
        packets.push_back(values);
    }
    return packets;
}

const std::vector<std::string> kCaptureFields = {"frame.time_epoch", "iso7816.atr.init_char", "iso7816.apdu.ins",
                                                 "iso7816.apdu.sw1", "iso7816.apdu.sw2",      "gsm_sim.apdu.sw",
                                                 "iso7816.resp_to",  "exported_pdu.p2p_dir"};
enum Field { kTime, kAtr, kIns, kSw1, kSw2, kStatusWord, kResponseTo, kDirection };

// The ATR, SELECT 3F01 and its 61 06, GET RESPONSE and its 3F0138000000
// 90 00: the ATR shown as one, each reply as a reply with its status word
// (never the answer that starts with 3F as an ATR), all dated now.
void expect_select_capture(const std::string& capture) {
    const auto packets = tshark_fields(capture, kCaptureFields);
    ASSERT_EQ(packets.size(), 5u) << capture;
    const double now = static_cast<double>(wall_now_ns()) / 1e9;
    for (const auto& p : packets) EXPECT_LT(std::abs(std::stod(p[kTime]) - now), 60.0) << p[kTime];
    EXPECT_EQ(packets[0][kAtr], "0x3b");
    EXPECT_EQ(packets[1][kIns], "0xa4");
    EXPECT_EQ(packets[2][kSw1], "0x61");
    EXPECT_EQ(packets[2][kSw2], "0x06");
    EXPECT_EQ(packets[2][kResponseTo], "2");
    EXPECT_EQ(packets[3][kIns], "0xc0");
    EXPECT_EQ(packets[4][kAtr], "") << "the answer to GET RESPONSE read as an ATR";
    EXPECT_EQ(packets[4][kStatusWord], "0x9000");
    std::string directions;
    for (const auto& p : packets) directions += p[kDirection];
    EXPECT_EQ(directions, "10101");
}

TEST_F(TraceCommand, WiresharkReadsTheCaptureAsTheLineWent) {
    if (tshark_program().empty()) GTEST_SKIP() << "tshark is not installed: the capture is not read back";
    const std::string capture = dir_ + "/s.pcapng";
    const auto run = run_orvel({"trace", write("s.rec", file_of(select_session())), "--pcapng", capture});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    expect_select_capture(capture);
}

// The simulator's own capture of the same exchanges: dated by the same
// wall clock, read the same way.
TEST_F(TraceCommand, WiresharkReadsTheSimulatorsCaptureAlike) {
    if (tshark_program().empty()) GTEST_SKIP() << "tshark is not installed: the capture is not read back";
    const std::string capture = dir_ + "/sim.pcapng";
    auto sim = tool_test::start_program(ORVEL_SIM_PROGRAM, {"--port", "7", "--pcapng", capture});
    const std::string line = tool_test::read_line(sim, 5s);
    const std::string prefix = "TARVEX_COM7=";
    if (line.rfind(prefix, 0) != 0) {
        kill(sim.pid, SIGTERM);
        FAIL() << "orvel-sim printed \"" << line << "\": " << tool_test::finish(sim).err;
    }
    const auto run =
        run_orvel({"--port", "7", "power-on", "select", "3F01"}, {{"TARVEX_COM7", line.substr(prefix.size())}});
    kill(sim.pid, SIGTERM);
    tool_test::finish(sim);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    expect_select_capture(capture);
}

}  // namespace
