// N simulated readers in one process, each with a thread of its own running
// READ BINARY of 8 bytes in a loop, every reader answering at 115200 baud.
// Printed for N = 1, 8, 32, 64: the aggregate exchanges a second, its ratio
// to N times the single reader's rate (1.0: readers do not slow each other
// down), and the CPU time per exchange of the client threads and of the
// whole process (peers included). Two kinds of peer:
//   simulator  one simulator per reader, each writing its reply a byte at a
//              time at the line rate (a thread and a wake-up per byte);
//   responder  one thread for all readers, writing the reply the simulator
//              gave in one piece once its wire time has passed, as a USB
//              adapter hands over a packet: what is left is the clients' cost.
#include <sys/resource.h>
#include <time.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "orvel.h"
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

Result run(int n, PeerKind kind, const bench::Replies& replies) {
    std::vector<std::unique_ptr<sim::Simulator>> simulators;
    std::unique_ptr<bench::WirePacedResponder> responder;
    if (kind == PeerKind::simulator) {
        for (int i = 0; i < n; ++i) {
            sim::SimulatorOptions options;
            options.baud = kBaud;
            options.keep_frames = 1;
            simulators.push_back(std::make_unique<sim::Simulator>(std::move(options)));
            simulators.back()->map_port(kFirstPort + i);  // before any thread opens a port
        }
    } else {
        responder = std::make_unique<bench::WirePacedResponder>(n, kBaud, replies);
        for (int i = 0; i < n; ++i) {
            setenv(("TARVEX_COM" + std::to_string(kFirstPort + i)).c_str(), responder->slave_path(i).c_str(), 1);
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
            const int port = kFirstPort + i;
            COM_Initialize(port, static_cast<int>(kBaud), 8, 'N', 1, 50);
            const bool up = COM_Open(port) == 1 && Gcr400PowerOn(port) == 0;
            ready.arrive_and_wait();
            const double cpu_start = thread_cpu_seconds();
            std::array<unsigned char, kLength + 1> out{};
            while (up && !stop.load(std::memory_order_relaxed)) {
                if (OrvelRdBin(port, 0, 0, 0, kLength, out.data()) == 0) {
                    ++counts[static_cast<std::size_t>(i)];
                } else {
                    ++failures[static_cast<std::size_t>(i)];
                }
            }
            cpu[static_cast<std::size_t>(i)] = thread_cpu_seconds() - cpu_start;
            if (!up) failures[static_cast<std::size_t>(i)] = 1;
            COM_Close(port);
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
    for (PeerKind kind : {PeerKind::responder, PeerKind::simulator}) {
        std::printf("\npeer: %s\n", kind == PeerKind::simulator
                                        ? "one simulator per reader, paced a byte at a time"
                                        : "one responder thread, each reply after its wire time");
        std::printf("%4s %14s %8s %17s %18s %9s\n", "N", "exchanges/s", "scale", "client CPU/exch", "process CPU/exch",
                    "failures");
        double single = 0;
        for (int n : {1, 8, 32, 64}) {
            const Result r = run(n, kind, replies);
            if (n == 1) single = r.rate;
            std::printf("%4d %14.1f %8.3f %14.1f us %15.1f us %9ld\n", n, r.rate,
                        single > 0 ? r.rate / (n * single) : 0, r.client_cpu * 1e6, r.process_cpu * 1e6, r.failures);
            std::fflush(stdout);
        }
    }
    return 0;
}
