// N simulated readers in one process, each with a thread of its own running
// READ BINARY of 8 bytes in a loop, every reader answering at 115200 baud.
// Printed for N = 1, 8, 32, 64: the aggregate exchanges a second, its ratio
// to N times the single reader's rate (1.0: readers do not slow each other
// down), and the CPU time per exchange of the client threads and of the
// whole process (peers included). Two kinds of peer:
//   responder  a thread per line writing the reply the simulator gave in one
//              piece once its wire time has passed, as a USB adapter hands
//              over a packet: what is left is the clients' cost;
//   simulator  one simulator per reader, each writing its reply a byte at a
//              time at the line rate (a thread and a wake-up per byte).
// Against the responders, two clients: ours (OrvelRdBin) and the floor (no
// library: write the frame, then poll and read what has arrived until the
// terminator), so that the rig's own limit shows beside ours.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "orvel.h"
#include "rdbin_frame.h"
#include "wire_paced_responder.h"
#include "sim/simulator.h"
#include "tarvex.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kBaud = 115200;
constexpr int kFirstPort = 101;
constexpr std::uint8_t kLength = 8;
constexpr auto kWindow = std::chrono::seconds(4);

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) * 1e-6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

struct Result {
    double rate = 0;         // exchanges a second, all readers together
    double client_cpu = 0;   // seconds per exchange, client threads
    double process_cpu = 0;  // seconds per exchange, the whole process
    long failures = 0;
};

enum class PeerKind { simulator, responder };
enum class ClientKind { ours, floor };

// The floor client on one line: a raw tty, write, then poll and read what
// has arrived until the terminator. False when the reply does not come.
class FloorLine {
public:
    explicit FloorLine(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~FloorLine() {
        if (fd_ >= 0) ::close(fd_);
    }
    FloorLine(const FloorLine&) = delete;
    FloorLine& operator=(const FloorLine&) = delete;
    bool ok() const { return fd_ >= 0; }
    bool exchange() {
        if (::write(fd_, frame_.data(), frame_.size()) != static_cast<ssize_t>(frame_.size())) return false;
        for (;;) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 1000) != 1) return false;
            const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
            if (n > 0 && std::memchr(chunk_.data(), bench::kTerminator, static_cast<std::size_t>(n))) return true;
        }
    }

private:
    int fd_;
    std::string frame_ = bench::rdbin_frame();
    std::array<unsigned char, 256> chunk_{};
};

// The replies a simulated reader gives to the power-up and the READ BINARY
// frames, keyed by the frames as the card library sends them.
bench::Replies recorded_replies() {
    sim::Simulator simulator;
    constexpr int kPort = kFirstPort - 1;
    simulator.map_port(kPort);
    COM_Initialize(kPort, static_cast<int>(kBaud), 8, 'N', 1, 50);
    std::array<unsigned char, kLength + 1> out{};
    if (COM_Open(kPort) != 1 || Gcr400PowerOn(kPort) != 0 || OrvelRdBin(kPort, 0, 0, 0, kLength, out.data()) != 0) {
        throw std::runtime_error("the simulated reader did not answer");
    }
    COM_Close(kPort);
    bench::Replies replies;
    for (const auto& f : simulator.frames()) replies[std::string(f.raw.begin(), f.raw.end())] = f.reply_wire;
    return replies;
}

Result run(int n, PeerKind kind, ClientKind client_kind, const bench::Replies& replies) {
    std::vector<std::unique_ptr<sim::Simulator>> simulators;
    std::vector<std::unique_ptr<bench::WirePacedResponder>> responders;
    std::vector<std::string> paths;
    if (kind == PeerKind::simulator) {
        for (int i = 0; i < n; ++i) {
            sim::SimulatorOptions options;
            options.baud = kBaud;
            options.keep_frames = 1;
            simulators.push_back(std::make_unique<sim::Simulator>(std::move(options)));
            simulators.back()->map_port(kFirstPort + i);  // before any thread opens a port
        }
    } else {
        // A responder thread per line: one thread for all would hand the
        // replies that fall due together over one after another.
        for (int i = 0; i < n; ++i) {
            responders.push_back(std::make_unique<bench::WirePacedResponder>(1, kBaud, replies));
            paths.push_back(responders.back()->slave_path(0));
            setenv(("TARVEX_COM" + std::to_string(kFirstPort + i)).c_str(), paths.back().c_str(), 1);
        }
    }
    std::atomic<bool> stop{false};
    std::vector<long> counts(static_cast<std::size_t>(n), 0);
    std::vector<long> failures(static_cast<std::size_t>(n), 0);
    std::vector<double> cpu(static_cast<std::size_t>(n), 0);
    std::barrier ready(n + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            const auto k = static_cast<std::size_t>(i);
            const int port = kFirstPort + i;
            std::unique_ptr<FloorLine> floor_line;
            bool up = false;
            if (client_kind == ClientKind::floor) {
                floor_line = std::make_unique<FloorLine>(paths[k]);
                up = floor_line->ok();
            } else {
                COM_Initialize(port, static_cast<int>(kBaud), 8, 'N', 1, 50);
                up = COM_Open(port) == 1 && Gcr400PowerOn(port) == 0;
            }
            ready.arrive_and_wait();
            const double cpu_start = thread_cpu_seconds();
            std::array<unsigned char, kLength + 1> out{};
            while (up && !stop.load(std::memory_order_relaxed)) {
                const bool ok =
                    floor_line ? floor_line->exchange() : OrvelRdBin(port, 0, 0, 0, kLength, out.data()) == 0;
                ++(ok ? counts : failures)[k];
            }
            cpu[k] = thread_cpu_seconds() - cpu_start;
            if (!up) failures[k] = 1;
            if (!floor_line) COM_Close(port);
        });
    }
    ready.arrive_and_wait();
    const double process_start = process_cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kWindow);
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double process = process_cpu_seconds() - process_start;
    Result r;
    long total = 0;
    double client = 0;
    for (int i = 0; i < n; ++i) {
        total += counts[static_cast<std::size_t>(i)];
        client += cpu[static_cast<std::size_t>(i)];
        r.failures += failures[static_cast<std::size_t>(i)];
    }
    r.rate = static_cast<double>(total) / seconds;
    if (total > 0) {
        r.client_cpu = client / static_cast<double>(total);
        r.process_cpu = process / static_cast<double>(total);
    }
    return r;
}

}  // namespace

int main() {
    std::printf("READ BINARY of 8 bytes in a loop, one thread per reader at %u baud, %lld s each\n", kBaud,
                static_cast<long long>(kWindow.count()));
    const auto replies = recorded_replies();
    struct Rig {
        PeerKind peer;
        ClientKind client;
        const char* title;
    };
    const Rig rigs[] = {
        {PeerKind::responder, ClientKind::ours, "ours (OrvelRdBin); peer: a responder thread per line"},
        {PeerKind::responder, ClientKind::floor, "floor (write, poll, read); peer: a responder thread per line"},
        {PeerKind::simulator, ClientKind::ours,
         "ours (OrvelRdBin); peer: one simulator per reader, paced a byte at a time"},
    };
    for (const Rig& rig : rigs) {
        std::printf("\n%s\n", rig.title);
        std::printf("%4s %14s %8s %17s %18s %9s\n", "N", "exchanges/s", "scale", "client CPU/exch", "process CPU/exch",
                    "failures");
        double single = 0;
        for (int n : {1, 8, 32, 64}) {
            const Result r = run(n, rig.peer, rig.client, replies);
            if (n == 1) single = r.rate;
            std::printf("%4d %14.1f %8.3f %14.1f us %15.1f us %9ld\n", n, r.rate,
                        single > 0 ? r.rate / (n * single) : 0, r.client_cpu * 1e6, r.process_cpu * 1e6, r.failures);
            std::fflush(stdout);
        }
    }
    return 0;
}
