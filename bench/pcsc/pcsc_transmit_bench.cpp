// Wall time of one READ BINARY of 8 bytes through pcscd and the reader
// driver (SCardTransmit), against one OrvelRdBin call on the same simulated
// reader in the same run: on an unpaced pseudo-terminal, and with the
// simulator answering at 9600 baud, where the reply's 29 bytes take
// 30.2 ms on the wire.
//
// pcscd runs in the foreground with its own configuration folder, in a
// private mount namespace where a temporary folder covers /run/pcscd (root
// only; otherwise the program says why and does nothing).
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvel.h"
#include "sim/simulator.h"
#include "tarvex.h"

namespace {

namespace fs = std::filesystem;
constexpr int kPort = 12;
constexpr unsigned char kLe = 8;
// 60 0C 00, 8 data bytes, 90 00 and the check character as hex text, 0x03.
constexpr int kReplyWireBytes = 2 * (3 + kLe + 2 + 1) + 1;
constexpr int kRepetitions = 5;
constexpr const char* kFriendlyName = "GCR400 bench reader";
constexpr const char* kReaderName = "GCR400 bench reader 00 00";  // pcscd adds the reader and slot numbers

// Set by private_pcscd_folder and used by Pcscd for its configuration; main removes it after the
// run.
fs::path work_dir;
std::map<std::string, std::vector<double>> seconds_per_call;  // by benchmark name, one per repetition

// A private /run/pcscd for this process and its children.
bool private_pcscd_folder(std::string& why) {
    // unshare(CLONE_NEWNS) and mount both need root, so the check comes first to give a plain
    // reason.
    if (geteuid() != 0) {
        why = "needs root for a private mount namespace";
        return false;
    }
    // After unshare the mounts may still propagate to the host; making the whole tree private
    // keeps the tmpfs and bind mounts below inside this process and its children.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = "unshare(CLONE_NEWNS) is not permitted here";
        return false;
    }
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the new folder's path.
    char pattern[] = "/tmp/gcr400-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        why = "no temporary folder";
        return false;
    }
    work_dir = pattern;
    fs::create_directories(work_dir / "run");
    if (!fs::is_directory("/run/pcscd")) {
        // Nothing to bind over: a private /run holds the folder.
        if (mount("orvel-pcsc-bench", "/run", "tmpfs", 0, "size=1m,mode=0755") != 0 || mkdir("/run/pcscd", 0755) != 0) {
            why = "cannot mount a private /run";
            return false;
        }
    }
    // pcscd's socket pcscd.comm is created in work_dir/run, and a system pcscd's socket stays out
    // of sight of this process.
    if (mount((work_dir / "run").c_str(), "/run/pcscd", nullptr, MS_BIND, nullptr) != 0) {
        why = "cannot bind a folder over /run/pcscd";
        return false;
    }
    return true;
}

// pcscd in the foreground, serving the simulator's pseudo-terminal.
class Pcscd {
public:
    // Needs private_pcscd_folder to have set work_dir. Waits up to 200 × 50 ms = 10 s for the
    // socket, but returns even if it never appears; Connection::open then fails.
    explicit Pcscd(const std::string& device) {
        const fs::path conf = work_dir / "conf";
        fs::create_directories(conf);
        std::ofstream(conf / "gcr400") << "FRIENDLYNAME \"" << kFriendlyName << "\"\nDEVICENAME " << device
                                       << ":115200-8N1\nLIBPATH " << GCR400_IFD_PATH << "\n";
        pid_ = fork();
        // In the child, pcscd's output goes to /dev/null; if execlp fails the child leaves with
        // 127 at once.
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execlp("pcscd", "pcscd", "--foreground", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !fs::exists("/run/pcscd/pcscd.comm"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // A failed fork leaves pid_ at -1, so there is no daemon to stop; waitpid reaps the daemon, so
    // it has exited before a later repetition starts another.
    ~Pcscd() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Pcscd(const Pcscd&) = delete;
    Pcscd& operator=(const Pcscd&) = delete;

private:
    pid_t pid_ = -1;
};

// A card connection through pcscd, once the reader shows the card.
class Connection {
public:
    // Waits up to 100 calls of 100 ms each for the card to appear, then tries SCardConnect either
    // way and lets its result decide.
    bool open() {
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) return false;
        have_context_ = true;
        SCARD_READERSTATE state{};
        state.szReader = kReaderName;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        for (int i = 0; i < 100; ++i) {
            if (SCardGetStatusChange(context_, 100, &state, 1) == SCARD_S_SUCCESS &&
                (state.dwEventState & SCARD_STATE_PRESENT)) {
                break;
            }
            // The last event state becomes the current one, so the next call blocks until
            // something changes instead of returning at once.
            state.dwCurrentState = state.dwEventState;
        }
        DWORD protocol = 0;
        return SCardConnect(context_, kReaderName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &card_, &protocol) ==
               SCARD_S_SUCCESS;
    }
    // Releases only what open obtained: card_ stays 0 when SCardConnect was not reached or failed.
    ~Connection() {
        if (card_ != 0) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (have_context_) SCardReleaseContext(context_);
    }
    SCARDHANDLE card() const { return card_; }

private:
    SCARDCONTEXT context_ = 0;
    bool have_context_ = false;
    SCARDHANDLE card_ = 0;
};

void record(benchmark::State& state, const std::string& name, std::chrono::steady_clock::duration total) {
    // Mean seconds per call over the timed loop, e.g. 1000 iterations in 0.5 s give 500 us.
    const double seconds = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
    seconds_per_call[name].push_back(seconds);
}

// The median over the repetitions: the machine is shared, and a build next
// door shifts single runs.
double median_seconds(const std::string& name) {
    // Copied so the stored order is kept; with kRepetitions = 5 the index is 2, the middle value.
    // An empty list gives 0, which print_summary takes as no result.
    std::vector<double> values = seconds_per_call[name];
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[values.size() / 2];
}

// Each repetition starts its own daemon and connection; start is taken after both, so their setup
// stays outside the timed span.
void bm_pcscd_transmit(benchmark::State& state, sim::Simulator* simulator, std::string name) {
    Pcscd daemon(simulator->slave_path());
    Connection connection;
    if (!connection.open()) {
        state.SkipWithError("no card connection through pcscd");
        return;
    }
    // READ BINARY at offset 0 for kLe bytes; a good answer is the 8 data bytes and the two status
    // bytes, 10 in all.
    const std::array<BYTE, 5> apdu = {0x00, 0xB0, 0x00, 0x00, kLe};
    std::array<BYTE, 64> answer{};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // SCardTransmit overwrites length with the received size, so it is reset to the buffer's
        // size every call.
        DWORD length = answer.size();
        if (SCardTransmit(connection.card(), SCARD_PCI_T0, apdu.data(), apdu.size(), nullptr, answer.data(), &length) !=
                SCARD_S_SUCCESS ||
            length != kLe + 2u) {
            state.SkipWithError("SCardTransmit failed");
            return;
        }
        benchmark::DoNotOptimize(answer.data());
    }
    record(state, name, std::chrono::steady_clock::now() - start);
}

// The timeout here is 500, against 50 in the card benchmark on an unpaced line.
void bm_orvel_rdbin(benchmark::State& state, sim::Simulator* simulator, std::string name) {
    simulator->map_port(kPort);
    COM_Initialize(kPort, 115200, 8, 'N', 1, 500);
    if (COM_Open(kPort) != 1 || Gcr400PowerOn(kPort) != 0) {
        state.SkipWithError("the port did not open");
        COM_Close(kPort);
        return;
    }
    std::array<unsigned char, kLe + 1> out{};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (OrvelRdBin(kPort, 0x00, 0x00, 0x00, kLe, out.data()) != 0) {
            state.SkipWithError("OrvelRdBin failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    record(state, name, std::chrono::steady_clock::now() - start);
    COM_Close(kPort);
}

void print_summary(const std::string& pacing, double wire_seconds) {
    const double through_pcscd = median_seconds("pcscd_transmit/" + pacing);
    const double direct = median_seconds("OrvelRdBin/" + pacing);
    // Prints nothing for a pacing where either benchmark recorded no run.
    if (through_pcscd <= 0 || direct <= 0) return;
    std::printf("median of %d runs, %-8s SCardTransmit %9.1f us  OrvelRdBin %9.1f us  ratio %.3f", kRepetitions,
                pacing.c_str(), through_pcscd * 1e6, direct * 1e6, through_pcscd / direct);
    if (wire_seconds > 0) {
        // E.g. wire 30.2 ms and a direct median of 31.0 ms give 100 × (31.0 / 30.2 − 1) = +2.65 %.
        std::printf("  wire %.1f us: pcscd %+.2f %%, OrvelRdBin %+.2f %%", wire_seconds * 1e6,
                    100 * (through_pcscd / wire_seconds - 1), 100 * (direct / wire_seconds - 1));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string why;
    if (!private_pcscd_folder(why)) {
        std::cerr << "pcsc_transmit_bench: skipped: " << why << "\n";
        return 0;
    }
    struct Pacing {
        std::string name;
        unsigned baud;
        int iterations;
    };
    // A baud of 0 leaves the simulator unpaced; at 9600 each exchange takes at least 30.2 ms, so
    // 100 iterations last about 3 s.
    const Pacing pacings[] = {{"unpaced", 0, 1000}, {"9600", 9600, 100}};
    // The registered benchmarks keep raw pointers to these simulators, so they must live until
    // RunSpecifiedBenchmarks has returned.
    std::vector<std::unique_ptr<sim::Simulator>> simulators;
    for (const Pacing& p : pacings) {
        sim::SimulatorOptions options;
        options.baud = p.baud;
        options.keep_frames = 16;
        simulators.push_back(std::make_unique<sim::Simulator>(std::move(options)));
        sim::Simulator* simulator = simulators.back().get();
        for (const char* kind : {"pcscd_transmit", "OrvelRdBin"}) {
            const std::string name = std::string(kind) + "/" + p.name;
            // Both functions share one signature, so the conditional yields one function pointer
            // type.
            auto* function = std::string(kind) == "OrvelRdBin" ? bm_orvel_rdbin : bm_pcscd_transmit;
            // The name is passed as an argument as well, to key seconds_per_call for
            // print_summary.
            benchmark::RegisterBenchmark(name.c_str(), function, simulator, name)
                ->Iterations(p.iterations)
                ->Repetitions(kRepetitions)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary("unpaced", 0);
    print_summary("9600", kReplyWireBytes * 10.0 / 9600);
    // Simulators are released before the bind mount is removed and the temporary folder deleted.
    simulators.clear();
    umount("/run/pcscd");
    fs::remove_all(work_dir);
    return 0;
}
