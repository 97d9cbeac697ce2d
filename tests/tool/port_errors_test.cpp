// Why a port did not open, in the one sentence the tool prints: the device
// that COMn names is looked at the way the serial library opens it, and the
// sentence says which step stood in the way (and who holds a busy port, and
// which group may open a closed one).
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "controlling_terminal.h"
#include "port_line.h"
#include "pty_pair.h"
#include "tarvex.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using tool_test::run_orvel;

constexpr int kPort = 7;

// A scratch folder for the files that stand in for devices.
class Scratch {
public:
    Scratch() : path_(fs::temp_directory_path() / ("orvel-port-errors-" + std::to_string(getpid()))) {
        fs::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string dir() const { return path_.string(); }

private:
    fs::path path_;
};

// What stands at the mapped path for one case, and what it takes down.
struct Device {
    std::string path;
    std::shared_ptr<void> keep;  // whatever must live while orvel runs
};

struct PortCase {
    const char* name;
    std::function<Device(const Scratch&)> make;
    std::vector<std::string> shown;  // parts of the sentence on stderr, in order
    std::string not_shown;           // a part the sentence must not have
    bool as_nobody = false;
    // Run orvel in a session of its own whose controlling terminal the
    // device is (make's path is then not used).
    bool own_terminal = false;
};

// A pseudo-terminal that this test process holds open through the serial
// library, as another program would: the exclusive lock is ours.
Device held_pty() {
    auto pty = std::make_shared<testing_support::PtyPair>();
    testing_support::map_port(3, pty->slave_path());
    COM_Initialize(3, 9600, 8, 'N', 1, 0);
    EXPECT_EQ(COM_Open(3), 1);
    std::shared_ptr<void> keep(nullptr, [pty](void*) {
        COM_Close(3);
        testing_support::unmap_port(3);
    });
    return {pty->slave_path(), keep};
}

// A pseudo-terminal that only its owner (root) and the group dialout (or
// the pty's own group when there is none) may open.
Device closed_pty() {
    auto pty = std::make_shared<testing_support::PtyPair>();
    const group* dialout = getgrnam("dialout");
    const gid_t gid = dialout ? dialout->gr_gid : 5;
    EXPECT_EQ(chown(pty->slave_path().c_str(), 0, gid), 0);
    EXPECT_EQ(chmod(pty->slave_path().c_str(), 0660), 0);
    return {pty->slave_path(), pty};
}

std::string group_of_closed_pty() {
    const group* dialout = getgrnam("dialout");
    if (dialout) return dialout->gr_name;
    const group* tty = getgrgid(5);
    return tty ? tty->gr_name : "5";
}

std::string own_command_name() {
    std::string name;
    std::ifstream("/proc/self/comm") >> name;
    return name;
}

std::vector<PortCase> port_cases() {
    return {
        {"MissingPath",
         [](const Scratch& s) {
             return Device{s.file("no-such-device"), {}};
         },
         // Mapped already: the device is what to look for, not the mapping.
         {"COM7 did not open: ", "no-such-device does not exist", "check its cable", "`dmesg`", "`orvel ports`"},
         "TARVEX_COM7=",
         false},
        {"RegularFile",
         [](const Scratch& s) {
             std::ofstream(s.file("plain")) << "not a device";
             return Device{s.file("plain"), {}};
         },
         {"plain is a regular file, not a serial device", "TARVEX_COM7="},
         "",
         false},
        {"Directory",
         [](const Scratch& s) {
             return Device{s.dir(), {}};
         },
         {"is a directory, not a serial device"},
         "",
         false},
        {"DevNull",
         [](const Scratch&) {
             return Device{"/dev/null", {}};
         },
         {"/dev/null is a character device but not a serial line (no tty)"},
         "",
         false},
        {"Fifo",
         [](const Scratch& s) {
             EXPECT_EQ(mkfifo(s.file("fifo").c_str(), 0600), 0);
             return Device{s.file("fifo"), {}};
         },
         {"fifo is a FIFO (named pipe), not a serial device"},
         "",
         false},
        {"HeldByAnotherProcess",
         [](const Scratch&) { return held_pty(); },
         {"is in use by another process (PID " + std::to_string(getpid()) + " " + own_command_name() + ")",
          "close it there first"},
         "TARVEX_COM7=",
         false},
        {"NoPermission",
         [](const Scratch&) { return closed_pty(); },
         {"you may not open", "group " + group_of_closed_pty() + ", rw-rw----",
          "join its group " + group_of_closed_pty() + " with: sudo usermod -aG " + group_of_closed_pty()},
         "TARVEX_COM7=",
         true},
        // Named by their numbers, whether or not they open here: the test
        // may have no controlling terminal, nor root's right to the console.
        {"DevTty",
         [](const Scratch&) {
             return Device{"/dev/tty", {}};
         },
         {"/dev/tty is a terminal, not a serial line (it stands for the terminal the program runs in)", "TARVEX_COM7="},
         "",
         false},
        {"DevConsole",
         [](const Scratch&) {
             return Device{"/dev/console", {}};
         },
         {"/dev/console is a terminal, not a serial line (the system console)"},
         "",
         false},
        {"OwnTerminalByItsPath",
         [](const Scratch&) { return Device{}; },
         {" is a terminal, not a serial line (the terminal this program runs in)"},
         "",
         false,
         true},
    };
}

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class DeviceErrors : public ::testing::TestWithParam<PortCase> {};

TEST_P(DeviceErrors, TheSentenceSaysWhatStandsInTheWay) {
    const auto& c = GetParam();
    if (c.as_nobody) {
        const std::string why = tool_test::why_nobody_cannot_run({ORVEL_TOOL_PATH});
        if (!why.empty()) GTEST_SKIP() << "runs orvel as the user nobody on a device nobody may not open; " << why;
    }
    Scratch scratch;
    const Device device = c.make(scratch);
    const tool_test::Environment environment = {{"TARVEX_COM7", device.path}};
    const std::vector<std::string> args = {"--port", std::to_string(kPort), "--timeout", "0", "power-on"};
    tool_test::ToolRun run;
    if (c.own_terminal) {
        const auto outcome = testing_support::in_session_with_terminal([&](const std::string& own) {
            const auto in_session = run_orvel(args, {{"TARVEX_COM7", own}});
            return std::to_string(in_session.exit_status) + "\n" + in_session.err;
        });
        ASSERT_TRUE(outcome) << "no child with a controlling terminal could be started";
        const auto end = outcome->find('\n');
        run.exit_status = std::stoi(outcome->substr(0, end));
        run.err = outcome->substr(end + 1);
    } else {
        run = c.as_nobody ? tool_test::run_orvel_as_nobody(args, environment) : run_orvel(args, environment);
    }
    EXPECT_EQ(run.exit_status, 6) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one sentence: " << run.err;
    std::size_t at = 0;
    for (const auto& part : c.shown) {
        at = run.err.find(part, at);
        ASSERT_NE(at, std::string::npos) << "\"" << part << "\" missing from: " << run.err;
    }
    if (!c.not_shown.empty()) {
        EXPECT_EQ(run.err.find(c.not_shown), std::string::npos) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceErrors, ::testing::ValuesIn(port_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PortZero, NamesNoDeviceAndSaysOnlyThat) {
    const auto run = run_orvel({"--port", "0", "power-on"}, {{"TARVEX_COM0", ""}});
    EXPECT_EQ(run.exit_status, 6) << run.err;
    EXPECT_NE(run.err.find("--port 0: COM0 names no device on this system"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("TARVEX_COM0=/dev/ttyUSB0"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("did not open"), std::string::npos) << "no device, so none that did not open: " << run.err;
}

// A default device that does not exist: no mapping was made, so say how.
TEST(UnmappedPort, MissingDefaultDeviceSaysHowToMapIt) {
    if (::access("/dev/ttyS149", F_OK) == 0) GTEST_SKIP() << "this machine has a /dev/ttyS149";
    const auto run = run_orvel({"--port", "150", "--timeout", "0", "power-on"}, {{"TARVEX_COM150", ""}});
    EXPECT_EQ(run.exit_status, 6) << run.err;
    EXPECT_NE(run.err.find("/dev/ttyS149 does not exist; point COM150 at your device with "
                           "TARVEX_COM150=/dev/ttyUSB0"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("dmesg"), std::string::npos) << run.err;
}

// The outcomes of COM_Open a pseudo-terminal cannot produce (it takes every
// rate with 8N1), through the tool's own sentence builder.
struct SentenceCase {
    const char* name;
    int code;
    bool left_open;
    std::string shown;
};

class OpenFailureSentence : public ::testing::TestWithParam<SentenceCase> {};

TEST_P(OpenFailureSentence, NamesTheOutcome) {
    const auto& c = GetParam();
    setenv("TARVEX_COM3", "/dev/ttyUSB9", 1);
    const orvel::tool::LineSettings settings{.port = 3, .baud = 19200, .read_timeout_ms = 500};
    const std::string sentence =
        orvel::tool::port_open_failure_sentence(settings, orvel::tool::open_failure_for(c.code, c.left_open));
    unsetenv("TARVEX_COM3");
    EXPECT_NE(sentence.find(c.shown), std::string::npos) << sentence;
    EXPECT_EQ(sentence.rfind("--port 3: COM3", 0), 0u) << sentence;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailureSentence,
    ::testing::Values(SentenceCase{"LineSettingsRefused", -1, false,
                                   "/dev/ttyUSB9 refused the line settings 19200 baud, 8 data bits, no parity, 1 stop "
                                   "bit; try another --baud"},
                      SentenceCase{"OpenedButNotConfigured", 0, true,
                                   "/dev/ttyUSB9 opened, but would not take the serial library's configuration"},
                      SentenceCase{"AlreadyOpen", -99, false, "is already open in this program"},
                      SentenceCase{"NotOpened", 0, false,
                                   "/dev/ttyUSB9 does not exist; if it is a USB adapter, check its cable and plug, "
                                   "look in `dmesg` for a disconnect, and run `orvel ports`"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
