// The card commands against the built-in simulator: what each prints, the
// result code with its meaning when the card or reader says no, and --json
// output parsed back.
#include <des_reference.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sim/card_state.h>

#include <algorithm>
#include <sstream>

#include "tool_process.h"

namespace {

using tool_test::run_orvel;

// Runs the orvel tool as a child process against its built-in simulator and checks what it prints.
// A table of CommandCase rows, each a chain of commands with an expected exit status and stdout
// fragments, feeds one parameterized test. Separate tests parse --json output back with
// nlohmann::json and compare it with values taken from the simulator's default card, which hex
// turns into 16 uppercase digits. The last test reads each command's --help and runs the example
// line it ends with.
std::string hex(const std::array<std::uint8_t, 8>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Expected serials and keys are built from this state rather than written out, so the rows hold
// only while the tool's --sim card starts from this same default.
const sim::CardState kCard = sim::default_card();

struct CommandCase {
    const char* name;
    std::vector<std::string> args;  // after --sim
    int exit_status;
    std::vector<std::string> shown;  // parts of stdout, in order
};

// The table is built on first call, after kCard is set, because several rows put kCard's keys on
// the command line.
const std::vector<CommandCase>& command_cases() {
    static const std::vector<CommandCase> cases = {
        {"SerialNumber",
         {"power-on", "info"},
         0,
         {"Gcr400PowerOn", "card powered up", "OrvelGetInfo", "serial=" + hex(kCard.serial)}},
        {"HolderInformation", {"power-on", "info", "--p2", "A4"}, 0, {"info=5152535455565758595A5B5C5D"}},
        {"CreditThenBalance", {"power-on", "credit", "250", "balance"}, 0, {"OrvelCredit", "balance=0004E2 (1250)"}},
        // The card's refusals: the library reports success (it does not judge
        // SW1 SW2), the tool fails the step with the card's meaning.
        {"DebitBeyondBalanceIsRefused",
         {"power-on", "debit", "5000", "balance"},
         1,
         {"OrvelDebit", "FAILED: the card answered 94 01: purse: balance too low"}},
        {"SelectMissingFileIsRefused",
         {"power-on", "select", "9999"},
         1,
         {"OrvelSelFil", "0  FAILED: the card answered 6A 82: file or application not found"}},
        {"ReadBeyondTheFileIsRefused",
         {"power-on", "select", "0003", "read-binary", "--le", "20"},
         1,
         {"OrvelRdBin", "FAILED: the card answered 6C 10: wrong Le: the card has 16 bytes"}},
        {"ReadRecordWithoutTheCodeIsRefused",
         {"power-on", "read-record", "--p1", "01", "--p2", "02", "--le", "8"},
         1,
         {"OrvelRdRec", "FAILED: the card answered 69 82: security status not satisfied"}},
        {"VerifyThenReadRecord",
         {"power-on", "verify", "64710030FF547928", "read-record", "--p1", "01", "--p2", "02", "--le", "8"},
         0,
         {"OrvelVerify", "SW 90 00 (normal processing)", "OrvelRdRec", "data=1011121314151617  SW 90 00"}},
        {"WrongCodeIsRefused",
         {"power-on", "verify", "0000000000000000"},
         1,
         {"OrvelVerify", "FAILED: the card answered 63 00"}},
        // Le 0 asks for what the file holds: the data shown is what the card sent.
        {"ReadBinaryLeZeroShowsWhatTheCardSent",
         {"power-on", "select", "0003", "read-binary", "--le", "0"},
         0,
         {"OrvelRdBin", "data=", "SW 90 00"}},
        {"AuthWithTheCardsKey",
         {"auth", "--key-a", hex(kCard.auth_key_a), "--key-b", hex(kCard.auth_key_b)},
         0,
         {"OrvelInfoFile", "0  card powered up, 3F01 selected and authenticated", "sessionKey1="}},
        {"AuthWithAWrongKey",
         {"auth", "--key-a", hex(kCard.auth_key_b), "--key-b", hex(kCard.auth_key_a)},
         1,
         {"OrvelInfoFile", "3  FAILED: authentication failed"}},
        {"ReadWithoutPower",
         {"read-binary"},
         1,
         {"OrvelRdBin", "2  FAILED: the reply was missing or refused by the reader"}},
        {"RawFrame",
         {"send-frame", "60024D00"},
         0,
         {"OrvelRcvFrame", "0  reply accepted", "block=60024D002F", "reply=60010061"}},
        {"WriteAndReadBack",
         {"power-on", "select", "0004", "update-binary", "CAFE01", "--p2", "04", "read-binary", "--p2", "04", "--le",
          "3"},
         0,
         {"OrvelUpdBin", "OrvelRdBin", "data=CAFE01"}},
        {"MacWriteUnderTheCardsKeys",
         {"power-on", "select", "0004", "update-binary", "0A0B", "--mac", "--key-a", hex(kCard.mac_key_a), "--key-b",
          hex(kCard.mac_key_b)},
         0,
         {"OrvelUpdBin", "0  written (with a MAC: the card's response MAC matched)"}},
        {"MacWriteUnderOtherKeys",
         {"power-on", "select", "0004", "update-binary", "0A0B", "--mac", "--key-a", hex(kCard.mac_key_b), "--key-b",
          hex(kCard.mac_key_a)},
         1,
         {"OrvelUpdBin", "5  FAILED: the card's response MAC does not match the computed MAC"}},
    };
    return cases;
}

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandResults : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandResults, PrintsResultMeaningAndValues) {
    const CommandCase& c = GetParam();
    // --sim goes before every row's arguments, so each chain runs against a fresh simulated card
    // and never touches a port.
    std::vector<std::string> args = {"--sim"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = run_orvel(args);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    // Each fragment is searched for only after the end of the previous match, which enforces
    // order: "OrvelSelFil" must appear before "0  FAILED: ..." for SelectMissingFileIsRefused to
    // pass.
    std::size_t from = 0;
    for (const auto& part : c.shown) {
        std::size_t at = run.out.find(part, from);
        // ASSERT ends the case at the first missing fragment, so one bad step does not cascade
        // into a report for every later fragment.
        ASSERT_NE(at, std::string::npos) << "missing: " << part << "\n" << run.out << run.err;
        from = at + part.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandResults, ::testing::ValuesIn(command_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused step shows no data: what the library copied out was the status
// word and the check character.
TEST(CommandResults, ARefusedReadShowsNoData) {
    // The read-record fails, so only two JSON lines appear: power-on and the refused read. Nothing
    // is printed for the commands after it.
    auto run = run_orvel({"--sim", "--json", "power-on", "read-record", "--p1", "01", "--p2", "02", "--le", "8"});
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    const auto lines = run.out_lines();
    ASSERT_EQ(lines.size(), 2u) << run.out;
    const auto step = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(step["ok"], false);
    EXPECT_EQ(step["sw"], "6982");
    EXPECT_EQ(step["sw_meaning"], "security status not satisfied");
    // The step still carries sw 6982, yet "values" has no data key; the refusal alone must not
    // surface the status word as data.
    EXPECT_FALSE(step["values"].contains("data")) << lines[1];
}

// Le 0: the card sends the whole file; the tool shows all of it, and nothing
// of the status word behind it.
TEST(CommandResults, ReadWithLeZeroShowsTheCardsBytes) {
    // Three steps are expected: power-on, select and read-binary, each printed as one JSON line.
    auto run = run_orvel({"--sim", "--json", "power-on", "select", "0003", "read-binary", "--le", "0"});
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    const auto lines = run.out_lines();
    ASSERT_EQ(lines.size(), 3u) << run.out;
    const auto step = nlohmann::json::parse(lines[2]);
    EXPECT_EQ(step["sw"], "9000");
    // 16 bytes give 32 hex digits. That is the same size the 6C 10 refusal reports when Le 20 is
    // asked, so the whole file and no trailing status word is shown.
    EXPECT_EQ(step["values"]["data"].get<std::string>().size(), 2u * 16) << lines[2];
}

TEST(CommandResults, ChainStopsAtTheFirstFailure) {
    // read-binary fails without power, so the chain stops. The absence of Gcr400PowerOn proves
    // that the later power-on never ran.
    auto run = run_orvel({"--sim", "read-binary", "power-on"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out.find("Gcr400PowerOn"), std::string::npos) << run.out;
}

TEST(JsonOutput, ParsesBackWithResultsAndValues) {
    const std::string master = "0F1E2D3C4B5A6978";
    auto run = run_orvel({"--sim", "--json", "power-on", "balance", "system-key", "--master", master});
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    auto lines = run.out_lines();
    // One JSON line per step: power-on, balance and system-key.
    ASSERT_EQ(lines.size(), 3u) << run.out;
    auto power = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(power.at("function"), "Gcr400PowerOn");
    EXPECT_EQ(power.at("result"), 0);
    EXPECT_EQ(power.at("ok"), true);
    auto balance = nlohmann::json::parse(lines[1]);
    // The balance is shown twice. 0003E8 is the 3-byte hex text and 1000 is its number;
    // CreditThenBalance above expects 0004E2 (1250) after crediting 250.
    EXPECT_EQ(balance.at("values").at("balance"), "0003E8");
    EXPECT_EQ(balance.at("numbers").at("balance"), 1000);
    auto system_key = nlohmann::json::parse(lines[2]);
    EXPECT_EQ(system_key.at("function"), "OrvelMakeSysKey");
    EXPECT_EQ(system_key.at("values").at("serial"), hex(kCard.serial));
    // The system key is the serial number under the master key, computed here
    // by the simulator's own cipher.
    sim::Key8 master_key = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
    // The expected key is recomputed here with the reference DES from the serial and the master
    // bytes typed above. That tests the tool's arithmetic, not just its format.
    EXPECT_EQ(system_key.at("values").at("systemKey"), hex(des_reference::des_encrypt(kCard.serial, master_key)));
}

TEST(JsonOutput, FailureCarriesCodeAndMeaning) {
    auto run = run_orvel({"--sim", "--json", "read-record"});
    EXPECT_EQ(run.exit_status, 1);
    // A lone failing step prints a single line, so the whole of stdout parses as one object.
    // Result 2 comes from reading with the card unpowered.
    auto step = nlohmann::json::parse(run.out);
    EXPECT_EQ(step.at("function"), "OrvelRdRec");
    EXPECT_EQ(step.at("result"), 2);
    EXPECT_EQ(step.at("ok"), false);
    EXPECT_EQ(step.at("meaning"), "the reply was missing or refused by the reader");
}

TEST(JsonOutput, ArgumentErrorIsAnObjectToo) {
    // 16777216 is 2^24, one above the 3-byte maximum. In --json mode the argument error goes to
    // stdout as an object with the same exit status, 5.
    auto run = run_orvel({"--sim", "--json", "debit", "16777216"});
    EXPECT_EQ(run.exit_status, 5);
    auto error = nlohmann::json::parse(run.out);
    EXPECT_EQ(error.at("exit"), 5);
    EXPECT_NE(error.at("error").get<std::string>().find("amount"), std::string::npos);
}

// Every command's help ends with an example that runs against the simulator.
TEST(Help, EveryCommandExplainsItselfWithAnExampleThatRuns) {
    // The top-level help must name every command in the list below; each one's own help is then
    // checked in turn.
    auto top = run_orvel({"--help"});
    ASSERT_EQ(top.exit_status, 0);
    for (const char* command :
         {"demo", "power-on", "power-off", "info", "select", "read-binary", "read-record", "update-binary", "balance",
          "credit", "debit", "auth", "system-key", "change-key", "verify", "send-frame"}) {
        EXPECT_NE(top.out.find(command), std::string::npos) << command;
        auto help = run_orvel({command, "--help"});
        EXPECT_EQ(help.exit_status, 0) << command;
        // The options every command takes are listed with it too.
        for (const char* common : {"--port N", "--sim", "--baud RATE", "--timeout MS", "--json"}) {
            EXPECT_NE(help.out.find(common), std::string::npos) << command << " --help lacks " << common;
        }
        // The example must follow exactly this marker, a newline and two spaces. Only the first
        // line after it is used.
        const std::string marker = "Example:\n  orvel ";
        std::size_t at = help.out.find(marker);
        ASSERT_NE(at, std::string::npos) << command << "\n" << help.out;
        std::istringstream example(help.out.substr(at + marker.size()));
        std::string line;
        std::getline(example, line);
        // Words are split on whitespace with no quoting, so an example that needs quoted or empty
        // arguments cannot be run here.
        std::istringstream words(line);
        std::vector<std::string> args;
        for (std::string w; words >> w;) args.push_back(w);
        // Guards against a help page whose example runs some other command.
        ASSERT_NE(std::find(args.begin(), args.end(), command), args.end()) << line;
        auto run = run_orvel(args);
        // No environment is passed, so the example must succeed exactly as printed, with exit
        // status 0.
        EXPECT_EQ(run.exit_status, 0) << line << "\n" << run.out << run.err;
    }
}

}  // namespace
