// orvel ports against mocked machines (umockdev plays sysfs and /dev: a USB
// serial adapter of each common kind, a real UART, a placeholder UART, a
// virtual console), and orvel probe against the simulator.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tool_test::Environment;
using tool_test::Started;

// What orvel ports must say of one device; empty texts must be null.
struct ExpectedPort {
    std::string device, driver, vendor_id, product_id, product, serial_number, by_id;
    // The COM number orvel should report for the device, or null when no TARVEX_COMn variable or
    // default gives it one; for example the FTDI adapter has none until a variable pins it.
    json com;      // number or null
    // Expected latency_timer_ms; also decides the expected latency_warning, which is true only for
    // a number above 1, so 16 expects a warning and null expects none.
    json latency;  // number or null
};

// One listing scenario: a umockdev description, the environment orvel runs with, and the ports
// expected in the order orvel lists them.
struct ListingCase {
    const char* name;
    const char* description;  // under tests/tool/devices
    Environment environment;
    std::vector<ExpectedPort> ports;
};

// Lets gtest print a failing case by its name rather than dumping the struct's bytes.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

// A default-constructed json is null, so an empty expected text compares equal only to a JSON
// null.
json text_or_null(const std::string& s) { return s.empty() ? json() : json(s); }

// Runs orvel under umockdev-run as: --device <descriptions dir>/<description> -- <orvel path>
// <args>, then waits for it and collects its output and status.
tool_test::ToolRun run_mocked(const std::string& description, const std::vector<std::string>& args,
                              const Environment& environment) {
    std::vector<std::string> all = {"--device", std::string(ORVEL_DEVICE_DESCRIPTIONS) + "/" + description, "--",
                                    ORVEL_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // umockdev's preload library comes before the sanitizer runtime of a
    // sanitizer build; the runtime would otherwise refuse to start.
    Environment with_mock = environment;
    // Appends to any existing ASAN_OPTIONS with a ':' only when it is non-empty: "detect_leaks=0"
    // becomes "detect_leaks=0:verify_asan_link_order=0", and an unset one becomes just
    // "verify_asan_link_order=0".
    const char* asan = std::getenv("ASAN_OPTIONS");
    with_mock["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    Started child = tool_test::start_program(UMOCKDEV_RUN_PROGRAM, all, with_mock);
    return tool_test::finish(child);
}

// The path is fixed when the tests are configured; an empty path means umockdev-run was not found.
bool have_umockdev() { return std::string(UMOCKDEV_RUN_PROGRAM).size() > 0; }

class Umockdev : public testing::Test {
protected:
    void SetUp() override {
        if (!have_umockdev()) GTEST_SKIP() << "umockdev-run was not found when the tests were configured";
    }
};

// Gets the umockdev skip from Umockdev and the scenario from the test parameter.
class PortListing : public Umockdev, public testing::WithParamInterface<ListingCase> {};

TEST_P(PortListing, NamesEachDeviceAndItsComNumber) {
    const auto& c = GetParam();
    const auto run = run_mocked(c.description, {"ports", "--json"}, c.environment);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const json listing = json::parse(run.out);
    // Ports are compared by index, so orvel's listing order is part of what is checked.
    ASSERT_EQ(listing["ports"].size(), c.ports.size()) << run.out;
    for (std::size_t i = 0; i < c.ports.size(); ++i) {
        const auto& want = c.ports[i];
        const json& got = listing["ports"][i];
        EXPECT_EQ(got["device"], want.device);
        EXPECT_EQ(got["driver"], text_or_null(want.driver)) << want.device;
        EXPECT_EQ(got["vendor_id"], text_or_null(want.vendor_id)) << want.device;
        EXPECT_EQ(got["product_id"], text_or_null(want.product_id)) << want.device;
        EXPECT_EQ(got["product"], text_or_null(want.product)) << want.device;
        EXPECT_EQ(got["serial_number"], text_or_null(want.serial_number)) << want.device;
        EXPECT_EQ(got["by_id"], text_or_null(want.by_id)) << want.device;
        EXPECT_EQ(got["com"], want.com) << want.device;
        EXPECT_EQ(got["latency_timer_ms"], want.latency) << want.device;
        EXPECT_EQ(got["latency_warning"], want.latency.is_number() && want.latency.get<int>() > 1) << want.device;
    }
}

// Serves both as the expected by_id and as a value a TARVEX_COMn variable can pin, showing that a
// by-id link and the device path pin the same port.
const std::string kFtdiById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
const std::string kCh340ById = "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0";
const ExpectedPort kFtdi{"/dev/ttyUSB0", "ftdi_sio", "0403", "6001", "FT232R USB UART",
                         "A50285BI",     kFtdiById,  json(), 16};
// The real UART gets COM1 with no variables set; it has no USB ids and no latency timer.
const ExpectedPort kUart{"/dev/ttyS0", "serial", "", "", "", "", "", 1, json()};

// Takes the port by value, so each case gets its own copy and the shared constants stay unchanged.
ExpectedPort with_com(ExpectedPort p, json com) {
    p.com = std::move(com);
    return p;
}
const ExpectedPort kCh340{"/dev/ttyUSB0", "ch341-uart", "1a86", "7523", "USB Serial", "", kCh340ById, json(), json()};

// Pins with TARVEX_COMn by device path or by-id link; when two variables name one adapter the
// lower number wins (COM9 and COM4 give 4), and pinning COM1 to the adapter leaves the UART with
// null.
INSTANTIATE_TEST_SUITE_P(
    Table, PortListing,
    testing::Values(
        ListingCase{"FtdiWithoutAComNumber", "ftdi_adapter.umockdev", {}, {kFtdi}},
        ListingCase{"FtdiPinnedByItsById", "ftdi_adapter.umockdev", {{"TARVEX_COM3", kFtdiById}}, {with_com(kFtdi, 3)}},
        ListingCase{
            "FtdiPinnedByItsDevice", "ftdi_adapter.umockdev", {{"TARVEX_COM9", "/dev/ttyUSB0"}}, {with_com(kFtdi, 9)}},
        ListingCase{"LowestOfTwoPins",
                    "ftdi_adapter.umockdev",
                    {{"TARVEX_COM9", "/dev/ttyUSB0"}, {"TARVEX_COM4", kFtdiById}},
                    {with_com(kFtdi, 4)}},
        // The placeholder ttyS1 and the console tty1 are left out.
        ListingCase{"RealUartByDefaultPlaceholderDropped", "ch340_and_uarts.umockdev", {}, {kUart, kCh340}},
        ListingCase{"ComOneMovedToTheAdapter",
                    "ch340_and_uarts.umockdev",
                    {{"TARVEX_COM1", "/dev/ttyUSB0"}},
                    {with_com(kUart, json()), with_com(kCh340, 1)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks orvel's text output instead of --json.
class PortListingText : public Umockdev {};

// The FTDI mock reports a 16 ms timer, so the text must show the warning, a udev rule that sets
// the timer to 1 for the ftdi_sio driver, and the variable that would pin the adapter.
TEST_F(PortListingText, WarnsOfTheLatencyTimerWithTheUdevRule) {
    const auto run = run_mocked("ftdi_adapter.umockdev", {"ports"}, {});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find("latency_timer 16 ms"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ATTR{latency_timer}=\"1\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("DRIVER==\"ftdi_sio\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("TARVEX_COMn=" + kFtdiById), std::string::npos) << "says how to pin it: " << run.out;
}

// The CH340 mock has no latency timer, so no warning may appear, and the placeholder ttyS1 must be
// left out of the text.
TEST_F(PortListingText, AdapterWithoutATimerHasNoWarning) {
    const auto run = run_mocked("ch340_and_uarts.umockdev", {"ports"}, {});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out.find("warning"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("ttyS1"), std::string::npos) << run.out;
}

// ---- probe, against the simulator -------------------------------------------------

class Probe : public testing::Test {
protected:
    void SetUp() override {
        // The simulator serves COM7 at 9600 baud and announces the device it serves as its first
        // output line.
        sim_ = tool_test::start_program(ORVEL_SIM_PROGRAM, {"--port", "7", "--baud", "9600"});
        const std::string line = tool_test::read_line(sim_, 5s);
        const std::string prefix = "TARVEX_COM7=";
        // rfind with position 0 tests only whether the line starts with the prefix.
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        // COM150 is mapped to a path that does not exist, so one probed port always fails to open
        // next to the simulator's working one.
        environment_ = {{"TARVEX_COM7", line.substr(prefix.size())}, {"TARVEX_COM150", "/nonexistent/tty"}};
    }
    void TearDown() override {
        // A pid of 0 or less means the simulator never started, so there is nothing to stop;
        // finish reaps the process after SIGTERM.
        if (sim_.pid > 0) {
            kill(sim_.pid, SIGTERM);
            tool_test::finish(sim_);
        }
    }
    Started sim_;
    Environment environment_;
};

TEST_F(Probe, FindsTheReaderAndSaysWhereNothingAnswers) {
    const auto run = tool_test::run_orvel({"probe", "--ports", "150,7", "--json", "--timeout", "100"}, environment_);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const auto lines = run.out_lines();
    // --json prints one object per port in the order --ports lists them, so "150,7" puts the
    // missing port first.
    ASSERT_EQ(lines.size(), 2u) << run.out;
    const json missing = json::parse(lines[0]);
    EXPECT_EQ(missing["port"], 150);
    EXPECT_EQ(missing["answer"], "not-opened");
    EXPECT_EQ(missing["reader"], false);
    const json found = json::parse(lines[1]);
    EXPECT_EQ(found["port"], 7);
    EXPECT_EQ(found["answer"], "reader");
    EXPECT_EQ(found["reader"], true);
}

TEST_F(Probe, NoReaderAnywhereIsExitOne) {
    // With only the unopenable port probed, no reader answers and the exit status is 1; the text
    // names the port together with its mapped path.
    const auto run = tool_test::run_orvel({"probe", "--ports", "150"}, environment_);
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("COM150 (/nonexistent/tty)"), std::string::npos) << run.out;
}

struct ProbeArgumentCase {
    const char* name;
    std::vector<std::string> args;
    int exit_status;
    std::string shown;
};
void PrintTo(const ProbeArgumentCase& c, std::ostream* os) { *os << c.name; }

class ProbeArguments : public testing::TestWithParam<ProbeArgumentCase> {};

TEST_P(ProbeArguments, AreCheckedBeforeAnythingIsSent) {
    const auto& c = GetParam();
    const auto run = tool_test::run_orvel(c.args);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    // The expected text may appear on either stream, so stdout and stderr are searched together.
    EXPECT_NE((run.out + run.err).find(c.shown), std::string::npos) << run.out << run.err;
}

// An out-of-range port (201) expects exit 5, while text that is not a number and probe or ports
// combined with card commands or --sim expect exit 2.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeArguments,
    testing::Values(ProbeArgumentCase{"PortOutOfRange", {"probe", "--ports", "1,201"}, 5, "--ports"},
                    ProbeArgumentCase{"NotANumber", {"probe", "--ports", "x"}, 2, "--ports"},
                    ProbeArgumentCase{"NotWithCardCommands", {"probe", "power-on"}, 2, "runs on its own"},
                    // The sentence names the command that runs alone, wherever it stands.
                    ProbeArgumentCase{"NamedAfterACardCommand", {"power-on", "probe"}, 2, "probe runs on its own"},
                    ProbeArgumentCase{
                        "NotOnTheSimulator", {"--sim", "probe"}, 2, "--sim, --trace and --pace do not apply"},
                    ProbeArgumentCase{"PortsNotOnTheSimulator", {"ports", "--sim"}, 2, "do not apply"},
                    ProbeArgumentCase{"HelpSaysWhatItSends", {"probe", "--help"}, 0, "power-down command"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
