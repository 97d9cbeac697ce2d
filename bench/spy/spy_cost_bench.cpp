// Figures for the spy:
//  1. what one 1-byte COM_Read of a byte already waiting costs through the
//     spy, against the real library's own COM_Read in the same process (the
//     spy forwards to the very library this program links, so both read the
//     same port);
//  2. what the record of the 22-step `orvel demo` weighs.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <trace/spy_record.h>

#include "pty_pair.h"
#include "tarvex.h"

namespace {

using Clock = std::chrono::steady_clock;
// This port is mapped to the pseudo-terminal's slave by `map_port` in `main`. `per_byte_ns` always
// reads from it.
constexpr int kPort = 3;

// Takes the vector by value so sorting leaves the caller's copy alone. With an even count it
// averages the two middle values: {1,2,3,4} gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Checks `FIONREAD` on `probe_fd` every 1 ms, up to 2000 times (about 2 s). Timing starts only
// once exactly `n` bytes are queued, so every read finds its byte waiting. If they never arrive,
// it throws.
void fill_and_wait(const testing_support::PtyPair& pty, int probe_fd, std::size_t n) {
    pty.write_master(std::vector<std::uint8_t>(n, 0x5A));
    for (int waited = 0; waited < 2000; ++waited) {
        int queued = 0;
        if (ioctl(probe_fd, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) == n) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("bytes did not arrive");
}

using ReadFn = bool (*)(int, unsigned char*, uint32_t);

// The time for all `n` calls is divided by `n`. For example, 2000 reads taking 1 ms give 500 ns a
// byte.
double per_byte_ns(const testing_support::PtyPair& pty, int probe_fd, std::size_t n, ReadFn read) {
    fill_and_wait(pty, probe_fd, n);
    unsigned char b = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        if (!read(kPort, &b, 1)) throw std::runtime_error("a waiting byte was not read");
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
}

// A file that cannot be opened yields an empty vector.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main() {
    // `mkdtemp` replaces the trailing `XXXXXX` in `dir` itself, so `dir` then names the created
    // folder.
    char dir[] = "/tmp/tarvex-spy-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("no temporary folder");
    // The record path is put in `TARVEX_SPY_FILE` before the spy is loaded. The size of that file
    // is what `stat` reports below.
    const std::string record = std::string(dir) + "/read.rec";
    ::setenv("TARVEX_SPY_FILE", record.c_str(), 1);
    // `RTLD_LOCAL` keeps the spy's symbols out of the global scope, so this program's own
    // `COM_Read` still binds to the real library.
    void* spy = ::dlopen(SPY_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (spy == nullptr) throw std::runtime_error(std::string("cannot load the spy: ") + ::dlerror());
    auto spy_read = reinterpret_cast<ReadFn>(::dlsym(spy, "COM_Read"));
    // If `dlsym` returned the linked `COM_Read`, the two timings would measure the same function.
    if (spy_read == nullptr || spy_read == &COM_Read) throw std::runtime_error("the spy has no COM_Read of its own");

    testing_support::PtyPair pty;
    testing_support::map_port(kPort, pty.slave_path());
    // This descriptor is used only to count waiting bytes with `FIONREAD` in `fill_and_wait`.
    const int probe = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    if (probe < 0) throw std::runtime_error("cannot open the tty");
    COM_Initialize(kPort, 115200, 8, 'N', 1, 1000);
    if (COM_Open(kPort) != 1) throw std::runtime_error("COM_Open failed");

    constexpr std::size_t kBytes = 2000;
    constexpr int kRounds = 15;
    std::vector<double> real_ns, spied_ns;
    // Each round runs the real library and then the spy on freshly written bytes. Both series are
    // taken alternately over the same span of time.
    for (int round = 0; round < kRounds; ++round) {
        real_ns.push_back(per_byte_ns(pty, probe, kBytes, &COM_Read));
        spied_ns.push_back(per_byte_ns(pty, probe, kBytes, spy_read));
    }
    COM_Close(kPort);
    ::close(probe);
    const double real = median(real_ns), spied = median(spied_ns);
    // `st` starts zeroed, so if `stat` fails the size printed is 0.
    struct stat st {};
    ::stat(record.c_str(), &st);
    std::printf("One-byte COM_Read of a waiting byte (median of %d rounds of %zu bytes):\n", kRounds, kBytes);
    std::printf("  real library  %8.1f ns\n  through spy   %8.1f ns\n  ratio         %8.3f (aim: at most 2)\n", real,
                spied, spied / real);
    // Only the spied reads write to the record: 15 rounds × 2000 = 30000 reads, so a 600000-byte
    // file gives 20.0 bytes per read.
    std::printf("  record        %8.1f bytes per read\n",
                static_cast<double>(st.st_size) / static_cast<double>(kRounds * kBytes));

    const std::string demo = std::string(dir) + "/demo.rec";
    // Runs `orvel demo` under `orvel spy` with its record written to `demo.rec`. The demo's own
    // output is discarded; only the exit status is checked.
    const std::string command =
        std::string(ORVEL_TOOL) + " spy --record " + demo + " -- " + ORVEL_TOOL + " demo >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("orvel demo under the spy failed");
    const auto bytes = read_file(demo);
    const auto file = trace::spy::read_record_file(bytes);
    std::size_t reads = 0, writes = 0;
    // `call.is` yields a bool, so each call adds 0 or 1 to the matching count.
    for (const auto& call : file.calls) {
        reads += call.is(trace::spy::Function::COM_Read);
        writes += call.is(trace::spy::Function::COM_Write);
    }
    std::printf("Record of the 22-step orvel demo: %zu bytes, %zu records (%zu COM_Read, %zu COM_Write)\n",
                bytes.size(), file.calls.size(), reads, writes);
    ::unlink(record.c_str());
    ::unlink(demo.c_str());
    ::rmdir(dir);
    // The temporary folder is removed only after both record files in it have been unlinked.
    return 0;
}
