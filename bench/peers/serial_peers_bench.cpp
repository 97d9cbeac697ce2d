// One READ BINARY of 8 bytes against the simulated reader, done by the
// libraries an application might pick instead of ours, in one run:
//   floor            no library: write the frame, then poll and read what
//                    has arrived until the terminator (write, poll, read:
//                    the fewest system calls an exchange can take);
//   ours             OrvelRdBin through the card and serial libraries;
//   asio_byte        Boost.Asio serial_port, writing the same frame and
//                    reading a byte at a time up to the terminator;
//   asio_available   the same, reading whatever has arrived (read_some);
//   pyserial         write, then read_until the terminator.
// Each runs in rounds, interleaved with the others, on an unpaced
// pseudo-terminal (the libraries' own cost) and with the simulator
// answering at 115200 and 9600 baud (time over the reply's wire time).
// Every exchange is timed on its own. Printed for each client: the median
// of its per-round medians, the 10th, 90th and 99th percentiles of all its
// exchanges, and the ratio of its median to ours and to the floor's. No
// means: a loaded machine's stalls inflate a mean, not a median.
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel.h"
#include "rdbin_frame.h"
#include "sim/simulator.h"
#include "tarvex.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kLineBaud = 115200;
constexpr int kReadTimeoutMs = 50;
constexpr int kReplyWaitMs = 1000;

struct Pacing {
    const char* name;
    unsigned baud;  // 0: unpaced
    int port;
    int rounds;
    int exchanges;  // per round
};

// Appends the seconds of each of one round's exchanges to `out`.
using Round = std::function<void(const Pacing&, const std::string& path, std::vector<double>& out)>;

struct Peer {
    const char* name;
    Round round;
    std::vector<double> exchanges;  // every exchange, all rounds
    std::vector<double> round_medians;
};

void time_exchanges(int exchanges, std::vector<double>& out, const std::function<void()>& exchange) {
    for (int i = 0; i < exchanges; ++i) {
        const auto start = Clock::now();
        exchange();
        out.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void ours(const Pacing& p, const std::string&, std::vector<double>& out) {
    COM_Initialize(p.port, static_cast<int>(kLineBaud), 8, 'N', 1, kReadTimeoutMs);
    if (COM_Open(p.port) != 1) throw std::runtime_error("COM_Open failed");
    std::array<unsigned char, bench::kReadLength + 1> out_bytes{};
    time_exchanges(p.exchanges, out, [&] {
        if (OrvelRdBin(p.port, 0x00, 0x00, 0x00, bench::kReadLength, out_bytes.data()) != 0) {
            throw std::runtime_error("OrvelRdBin failed");
        }
    });
    COM_Close(p.port);
}

// The floor: a raw tty and three system calls an exchange.
void floor_client(const Pacing& p, const std::string& path, std::vector<double>& out) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("floor: cannot open the tty");
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B115200);
    ::tcsetattr(fd, TCSANOW, &tio);
    const std::string frame = bench::rdbin_frame();
    std::array<unsigned char, 512> chunk{};
    try {
        time_exchanges(p.exchanges, out, [&] {
            if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
                throw std::runtime_error("floor: write failed");
            }
            for (;;) {
                pollfd pfd{fd, POLLIN, 0};
                if (::poll(&pfd, 1, kReplyWaitMs) != 1) throw std::runtime_error("floor: no reply");
                const ssize_t n = ::read(fd, chunk.data(), chunk.size());
                if (n > 0 && std::memchr(chunk.data(), bench::kTerminator, static_cast<std::size_t>(n))) break;
            }
        });
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

boost::asio::serial_port open_asio(boost::asio::io_context& io, const std::string& path) {
    using boost::asio::serial_port_base;
    boost::asio::serial_port port(io, path);
    port.set_option(serial_port_base::baud_rate(kLineBaud));
    port.set_option(serial_port_base::character_size(8));
    port.set_option(serial_port_base::parity(serial_port_base::parity::none));
    port.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one));
    port.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none));
    return port;
}

void asio_byte(const Pacing& p, const std::string& path, std::vector<double>& out) {
    boost::asio::io_context io;
    auto port = open_asio(io, path);
    const std::string frame = bench::rdbin_frame();
    std::array<unsigned char, 256> reply{};
    time_exchanges(p.exchanges, out, [&] {
        boost::asio::write(port, boost::asio::buffer(frame));
        std::size_t count = 0;
        unsigned char byte = 0;
        do {
            boost::asio::read(port, boost::asio::buffer(&byte, 1));
            if (count < reply.size()) reply[count++] = byte;
        } while (byte != bench::kTerminator);
    });
}

void asio_available(const Pacing& p, const std::string& path, std::vector<double>& out) {
    boost::asio::io_context io;
    auto port = open_asio(io, path);
    const std::string frame = bench::rdbin_frame();
    std::array<unsigned char, 256> chunk{};
    time_exchanges(p.exchanges, out, [&] {
        boost::asio::write(port, boost::asio::buffer(frame));
        for (;;) {
            const std::size_t n = port.read_some(boost::asio::buffer(chunk));
            if (n > 0 && chunk[n - 1] == bench::kTerminator) break;
        }
    });
}

std::string hex(const std::string& bytes) {
    std::string text;
    std::array<char, 3> pair{};
    for (unsigned char b : bytes) {
        std::snprintf(pair.data(), pair.size(), "%02x", b);
        text += pair.data();
    }
    return text;
}

void pyserial(const Pacing& p, const std::string& path, std::vector<double>& out) {
    const std::string command = std::string("'") + ORVEL_PYTHON + "' '" + PYSERIAL_SCRIPT + "' '" + path + "' " +
                                std::to_string(kLineBaud) + " " + hex(bench::rdbin_frame()) + " " +
                                std::to_string(p.exchanges) + " 1";
    FILE* child = ::popen(command.c_str(), "r");
    if (!child) throw std::runtime_error("cannot start python");
    int got = 0;
    double seconds = 0;
    while (std::fscanf(child, "%lf", &seconds) == 1) {
        out.push_back(seconds);
        ++got;
    }
    if (::pclose(child) != 0 || got != p.exchanges) throw std::runtime_error("pyserial run failed");
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The q-quantile (0..1) by the nearest rank.
double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(rank, v.size() - 1)];
}

}  // namespace

int main() {
    const Pacing pacings[] = {{"unpaced", 0, 21, 30, 300}, {"115200", 115200, 22, 9, 100}, {"9600", 9600, 23, 5, 12}};
    std::printf(
        "READ BINARY of 8 bytes against the simulator: per client, the median of its per-round medians,\n"
        "percentiles of all its exchanges, and ratios of medians\n");
    std::fflush(stdout);
    for (const Pacing& p : pacings) {
        sim::SimulatorOptions options;
        options.baud = p.baud;
        options.keep_frames = 4;
        sim::Simulator simulator(std::move(options));
        simulator.map_port(p.port);
        // Power the card up once; every client then reads the selected file.
        COM_Initialize(p.port, static_cast<int>(kLineBaud), 8, 'N', 1, kReadTimeoutMs);
        if (COM_Open(p.port) != 1 || Gcr400PowerOn(p.port) != 0) {
            std::fprintf(stderr, "serial_peers_bench: the simulated reader did not power up\n");
            return 1;
        }
        std::array<unsigned char, bench::kReadLength + 1> out{};
        OrvelRdBin(p.port, 0, 0, 0, bench::kReadLength, out.data());
        COM_Close(p.port);
        const auto last = simulator.frames().back();
        const double wire = p.baud ? static_cast<double>(last.reply_wire.size()) * 10.0 / p.baud : 0;

        std::vector<Peer> peers = {{"floor (write,poll,read)", floor_client, {}, {}},
                                   {"ours (OrvelRdBin)", ours, {}, {}},
                                   {"asio byte at a time", asio_byte, {}, {}},
                                   {"asio what arrived", asio_available, {}, {}}};
        if (PYSERIAL_AVAILABLE) peers.push_back({"pyserial read_until", pyserial, {}, {}});
        try {
            for (int r = 0; r < p.rounds; ++r) {
                for (auto& peer : peers) {
                    std::vector<double> round;
                    peer.round(p, simulator.slave_path(), round);
                    peer.round_medians.push_back(median(round));
                    peer.exchanges.insert(peer.exchanges.end(), round.begin(), round.end());
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "serial_peers_bench: %s\n", e.what());
            return 1;
        }
        const double floor_s = median(peers[0].round_medians);
        const double ours_s = median(peers[1].round_medians);
        std::printf("\n%s (%d rounds of %d exchanges", p.name, p.rounds, p.exchanges);
        if (p.baud) std::printf("; the %zu-byte reply takes %.1f us on the wire", last.reply_wire.size(), wire * 1e6);
        std::printf(")\n  %-24s %10s %10s %10s %10s %8s %8s%s\n", "client", "median us", "p10", "p90", "p99", "/ours",
                    "/floor", p.baud ? "  over wire" : "");
        for (const auto& peer : peers) {
            const double s = median(peer.round_medians);
            std::printf("  %-24s %10.1f %10.1f %10.1f %10.1f %8.3f %8.3f", peer.name, s * 1e6,
                        percentile(peer.exchanges, 0.10) * 1e6, percentile(peer.exchanges, 0.90) * 1e6,
                        percentile(peer.exchanges, 0.99) * 1e6, s / ours_s, s / floor_s);
            if (p.baud) std::printf("  %+8.2f %%", 100 * (s / wire - 1));
            std::printf("\n");
        }
        if (!PYSERIAL_AVAILABLE) std::printf("  (pyserial not installed: python3-serial)\n");
        std::fflush(stdout);
    }
    return 0;
}
