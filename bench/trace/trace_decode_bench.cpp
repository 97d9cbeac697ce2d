// Figures for the decoder: `orvel trace` over a record of a busy session,
// written the way the spy writes it (two processes, each filling 64 KiB
// regions of its own, one record per one-byte COM_Read), decoded as text,
// with --calls, as JSON, into a capture, and compared with itself (--diff,
// every call of both copies). Each run is a child process:
// its wall time and its peak resident memory (from wait4).
// Usage: trace_decode_bench [ORVEL] [EXCHANGES] [KEEP]: KEEP names a file the
// record is also left in.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include <trace/frame.h>
#include <trace/spy_record_builder.h>

namespace {

using trace::Bytes;
using trace::spy::Function;
using trace::spy::RecordFields;

constexpr std::uint64_t kUs = 1000;

// One process's records, packed into regions that end on a multiple of the
// granule, interleaved in the file with the other process's regions.
struct Process {
    std::int64_t pid;
    std::uint64_t clock_ns;
    Bytes region;
};

void flush_region(Process& p, Bytes& file) {
    file.insert(file.end(), p.region.begin(), p.region.end());
    file.resize((file.size() + trace::spy::kRegionGranule - 1) / trace::spy::kRegionGranule *
                trace::spy::kRegionGranule);
    p.region.clear();
}

void add(Process& p, const Bytes& record, Bytes& file, std::size_t region_room) {
    if (p.region.size() + record.size() > region_room) flush_region(p, file);
    p.region.insert(p.region.end(), record.begin(), record.end());
}

Bytes busy_session(int exchanges) {
    Bytes file = trace::spy::header_bytes();
    const Bytes program = {'/', 'b', 'i', 'n', '/', 't', 'e', 'r', 'm'};
    Process processes[2] = {{4100, 1'000'000'000, {}}, {4200, 1'000'000'000, {}}};
    const auto wall = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The first region holds what follows the header.
    std::size_t room = trace::spy::kRegionGranule - file.size();
    for (auto& p : processes) {
        add(p, trace::spy::build_session_record(p.pid, p.clock_ns, wall, program, program), file, room);
    }
    // READ BINARY of 10 bytes, and its reply read a character at a time.
    const Bytes command = trace::spy::wire_frame(Bytes{0xDB, 0x00, 0xB0, 0x00, 0x00, 0x0A});
    const Bytes reply = trace::spy::wire_frame(
        Bytes{0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0x90, 0x00});
    // One transfer of `p` on `port` taking `took_ns`.
    auto transfer = [&](Process& p, std::int32_t port, Function function, std::uint64_t took_ns,
                        std::span<const std::uint8_t> bytes) {
        RecordFields f;
        f.function = function;
        f.port = port;
        f.thread = static_cast<std::uint32_t>(p.pid);
        f.started_ns = p.clock_ns;
        f.ended_ns = p.clock_ns += took_ns;
        f.result = 1;
        f.args = {port, 1, static_cast<std::int64_t>(bytes.size())};
        (function == Function::COM_Write ? f.sent : f.received) = bytes;
        add(p, trace::spy::build_record(f), file, room);
    };
    for (int i = 0; i < exchanges; ++i) {
        Process& p = processes[i % 2];
        const auto port = static_cast<std::int32_t>(3 + i % 2);
        transfer(p, port, Function::COM_Write, 50 * kUs, command);
        for (std::size_t c = 0; c < reply.size(); ++c) {
            transfer(p, port, Function::COM_Read, 20 * kUs, std::span(reply).subspan(c, 1));
        }
        p.clock_ns += 200 * kUs;
        room = trace::spy::kRegionGranule;
    }
    for (auto& p : processes) {
        if (!p.region.empty()) flush_region(p, file);
    }
    return file;
}

struct Run {
    double seconds;
    long peak_kib;
    int status;
};

Run run(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string orvel = argc > 1 ? argv[1] : ORVEL_TOOL;
    const int exchanges = argc > 2 ? std::atoi(argv[2]) : 30000;
    char dir_template[] = "/tmp/trace-bench-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::string record = std::string(dir) + "/busy.rec";
    {
        const Bytes file = busy_session(exchanges);
        std::ofstream out(record, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        if (!out.flush()) throw std::runtime_error("writing the record failed");
    }
    struct stat st {};
    ::stat(record.c_str(), &st);
    std::printf("Record: %d exchanges, %.1f MB (%s)\n", exchanges, static_cast<double>(st.st_size) / 1e6,
                orvel.c_str());
    const std::string capture = std::string(dir) + "/busy.pcapng";
    const struct {
        const char* name;
        std::vector<std::string> args;
    } kRuns[] = {
        {"text", {orvel, "trace", record}},
        {"--calls", {orvel, "trace", record, "--calls"}},
        {"--json", {orvel, "trace", record, "--json"}},
        {"--pcapng", {orvel, "trace", record, "--pcapng", capture}},
        {"--diff", {orvel, "trace", "--diff", record, record}},
    };
    for (const auto& r : kRuns) {
        const Run result = run(r.args);
        std::printf("  %-9s %6.2f s  peak RSS %8.1f MiB  exit %d\n", r.name, result.seconds,
                    static_cast<double>(result.peak_kib) / 1024.0, result.status);
    }
    ::unlink(capture.c_str());
    if (argc > 3 && std::rename(record.c_str(), argv[3]) != 0) std::perror(argv[3]);
    ::unlink(record.c_str());
    ::rmdir(dir);
    return 0;
}
