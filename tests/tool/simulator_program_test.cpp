// The orvel-sim program: its exit statuses on bad arguments, and serving one
// client after another, all run as the unprivileged user nobody as an
// ordinary user would run them: however a client ends
// (closing the port, killed while it waits for a reply, killed half-way
// through a frame), the next one opens the port and its first command works.
// Root is never refused by the tty's exclusive mode, so only a non-root run
// shows what a dead client leaves behind. Needs root to become nobody.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "tarvex.h"
#include "tool_process.h"

namespace {

using namespace std::chrono_literals;
using tool_test::Started;

constexpr int kPort = 7;
// Paced replies (33 ms a character) give a client time to die waiting.
const std::vector<std::string> kSimArguments = {"--port", "7", "--baud", "300"};
const std::vector<std::string> kFirstCommand = {"--port", "7", "power-on", "info"};

enum class Ending { closes, killed_waiting_for_a_reply, killed_half_way_through_a_frame };

struct EndingCase {
    const char* name;
    Ending ending;
};

class SimulatorClient : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = tool_test::why_nobody_cannot_run({ORVEL_SIM_PROGRAM, ORVEL_TOOL_PATH});
        if (!why.empty()) GTEST_SKIP() << "runs the simulator and its clients as the user nobody; " << why;
        sim_ = tool_test::start_program(ORVEL_SIM_PROGRAM, kSimArguments, {}, true);
        const std::string line = tool_test::read_line(sim_, 5s);
        const std::string prefix = "TARVEX_COM7=";
        if (line.rfind(prefix, 0) != 0) {
            const auto run = tool_test::finish(sim_);
            if (run.exit_status == 126) GTEST_SKIP() << "nobody may not run " << ORVEL_SIM_PROGRAM;
            FAIL() << "orvel-sim printed \"" << line << "\", exit " << run.exit_status << ": " << run.err;
        }
        device_ = line.substr(prefix.size());
        environment_ = {{"TARVEX_COM7", device_}};
    }

    void TearDown() override {
        if (sim_.pid > 0) {
            kill(sim_.pid, SIGTERM);
            const auto run = tool_test::finish(sim_);
            EXPECT_EQ(run.exit_status, 0) << "orvel-sim ends cleanly on SIGTERM: " << run.err;
        }
    }

    // True once nobody can open the device again (root always could).
    bool opens_as_nobody_within(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            const pid_t probe = fork();
            if (probe == 0) {
                if (!tool_test::become_nobody()) _exit(2);
                const int fd = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                _exit(fd >= 0 ? 0 : 1);
            }
            int status = 0;
            waitpid(probe, &status, 0);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    // A client of its own: opens the port through the serial library, sends
    // the first half of a power-up frame, says so and waits to be killed.
    pid_t half_frame_client() const {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        const pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            if (!tool_test::become_nobody()) _exit(2);
            setenv("TARVEX_COM7", device_.c_str(), 1);
            COM_Initialize(kPort, 9600, 8, 'N', 1, 100);
            const unsigned char half[] = {'6', '0', '0', '4', '6', 'E'};
            const bool sent = COM_Open(kPort) == 1 && COM_Write(kPort, half, sizeof half);
            const char verdict = sent ? 'y' : 'n';
            [[maybe_unused]] auto n = write(ready[1], &verdict, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char verdict = 'n';
        [[maybe_unused]] auto n = read(ready[0], &verdict, 1);
        close(ready[0]);
        EXPECT_EQ(verdict, 'y') << "the half-frame client could not open the port";
        return child;
    }

    Started sim_;
    std::string device_;
    tool_test::Environment environment_;
};

class SimulatorClients : public SimulatorClient, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(SimulatorClients, TheNextClientOpensAndItsFirstCommandWorks) {
    switch (GetParam().ending) {
        case Ending::closes: {
            const auto run = tool_test::run_orvel_as_nobody(kFirstCommand, environment_);
            ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
            break;
        }
        case Ending::killed_waiting_for_a_reply: {
            Started client = tool_test::start_program(ORVEL_TOOL_PATH, kFirstCommand, environment_, true);
            std::this_thread::sleep_for(300ms);  // the paced power-up reply takes about 700 ms
            kill(client.pid, SIGTERM);
            EXPECT_EQ(tool_test::finish(client).exit_status, 128 + SIGTERM);
            break;
        }
        case Ending::killed_half_way_through_a_frame: {
            const pid_t client = half_frame_client();
            ASSERT_GT(client, 0);
            kill(client, SIGKILL);
            waitpid(client, nullptr, 0);
            break;
        }
    }
    // The simulator notices a departure within milliseconds; the limit is
    // for a loaded machine.
    ASSERT_TRUE(opens_as_nobody_within(2000ms)) << "the port stays busy after the client ended";
    for (int next = 0; next < 2; ++next) {
        const auto run = tool_test::run_orvel_as_nobody(kFirstCommand, environment_);
        EXPECT_EQ(run.exit_status, 0) << "client " << next + 1 << " after it: " << run.out << run.err;
        EXPECT_NE(run.out.find("serial=1032547698BADCFE"), std::string::npos) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, SimulatorClients,
                         ::testing::Values(EndingCase{"Closes", Ending::closes},
                                           EndingCase{"KilledWaitingForAReply", Ending::killed_waiting_for_a_reply},
                                           EndingCase{"KilledHalfWayThroughAFrame",
                                                      Ending::killed_half_way_through_a_frame}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second client is refused while the first holds the port, and told which
// process holds it: the first orvel, by its program name, although it runs
// itself a second time under the spy.
TEST_F(SimulatorClient, ASecondClientIsToldWhichProgramHoldsThePort) {
    if (ORVEL_TOOL_UNDER_EMULATOR) {
        GTEST_SKIP() << "under an emulator the holder bears the emulator's name, and the paced exchange can end "
                        "before a slow start has been seen";
    }
    Started first = tool_test::start_program(ORVEL_TOOL_PATH, kFirstCommand, environment_, true);
    const pid_t holder = first.pid;
    // The paced replies keep the port held from soon after the start for well
    // over a second. (A probe that opened the port would look like a client
    // to the simulator, which tidies the port when its clients have gone.)
    std::this_thread::sleep_for(600ms);
    const auto second = tool_test::run_orvel_as_nobody({"--port", "7", "power-on"}, environment_);
    const auto first_run = tool_test::finish(first);
    EXPECT_EQ(first_run.exit_status, 0) << first_run.out << first_run.err;
    EXPECT_EQ(second.exit_status, 6) << second.out << second.err;
    EXPECT_NE(second.err.find("in use by another process (PID " + std::to_string(holder) + " orvel)"),
              std::string::npos)
        << second.err;
}

// ---- Arguments ------------------------------------------------------------

struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    int exit_status;
    std::string shown;  // on stderr, or on stdout for --help
};

class SimulatorArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(SimulatorArguments, ExitWithTheDocumentedStatus) {
    const auto& c = GetParam();
    Started sim = tool_test::start_program(ORVEL_SIM_PROGRAM, c.args);
    const auto run = tool_test::finish(sim);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_NE((run.out + run.err).find(c.shown), std::string::npos) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimulatorArguments,
    ::testing::Values(
        ArgumentCase{"PortOutOfRange", {"--port", "999"}, 2, "--port: Value 999 not in range"},
        ArgumentCase{"KeyNotHex", {"--serial", "XYZ"}, 2, "--serial: expects 16 hex digits"},
        ArgumentCase{"UnknownOption", {"--bogus"}, 2, "--bogus"}, ArgumentCase{"MissingValue", {"--port"}, 2, "--port"},
        ArgumentCase{"BalanceTooLarge", {"--balance", "16777216"}, 2, "--balance"},
        ArgumentCase{"Version", {"--version"}, 0, "orvel-sim " ORVEL_VERSION "\n"},
        ArgumentCase{"AtrOddDigits", {"--atr", "3B1"}, 2, "--atr: expects 0 to 123 bytes as hex digits"},
        ArgumentCase{"AtrLongerThanAReply", {"--atr", std::string(248, 'A')}, 2, "--atr"},
        ArgumentCase{"HelpListsTheStatuses", {"--help"}, 0, "Exit status: 0 stopped by SIGINT or SIGTERM"},
        ArgumentCase{"ReplayOfNoFile",
                     {"--replay", "/nonexistent/field.rec"},
                     2,
                     "--replay: cannot open /nonexistent/field.rec: No such file or directory"},
        ArgumentCase{"ReplayOfNoRecord", {"--replay", "/dev/null"}, 2, "--replay: /dev/null: "},
        ArgumentCase{"ReplayOfADirectory", {"--replay", "/"}, 2, "--replay: / is a directory, not a record"},
        ArgumentCase{"NoDelayWithoutReplay", {"--no-delay"}, 2, "go with --replay"},
        ArgumentCase{
            "UnknownDivergenceMode", {"--replay", "/dev/null", "--on-divergence", "skip"}, 2, "--on-divergence"},
        // A program after --: run with the port mapped, its status is the simulator's.
        ArgumentCase{"NoProgramAfterTheMark", {"--"}, 2, "-- names no program to run"},
        ArgumentCase{"ControlWithAProgram", {"--control", "--", "true"}, 2, "--control does not go with a program"},
        ArgumentCase{"ProgramThatCannotStart",
                     {"--", "/nonexistent/terminal"},
                     2,
                     "cannot run /nonexistent/terminal: No such file or directory"},
        ArgumentCase{"ProgramNotInPath",
                     {"--", "no-such-terminal-here"},
                     2,
                     "cannot run no-such-terminal-here: No such file or directory"},
        ArgumentCase{"ProgramThatIsAFolder", {"--", "/"}, 2, "cannot run /: Permission denied"},
        ArgumentCase{"ProgramSeesItsPort",
                     {"--port", "9", "--", "sh", "-c", "test -c \"$TARVEX_COM9\" && echo mapped $TARVEX_COM9"},
                     0,
                     "mapped /dev/pts/"},
        ArgumentCase{"ProgramStatusPassesThrough", {"--", "sh", "-c", "echo ran; exit 5"}, 5, "ran"},
        ArgumentCase{"ProgramKilledBySignal", {"--", "sh", "-c", "echo ran; kill -9 $$"}, 128 + SIGKILL, "ran"},
        // A repeatable option before the mark leaves the program's options to it.
        ArgumentCase{"ProgramKeepsItsOptions",
                     {"--fault", "no-reply@5", "--", "sh", "-c", "echo \"$*\"", "sh", "--port", "9", "--bogus"},
                     0,
                     "--port 9 --bogus"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
