// One READ BINARY of 8 bytes against the simulated reader, done by the
// libraries an application might pick instead of ours, in one run:
//   ours             OrvelRdBin through the card and serial libraries;
//   asio_byte        Boost.Asio serial_port, writing the same frame and
//                    reading a byte at a time up to the terminator;
//   asio_available   the same, reading whatever has arrived (read_some);
//   pyserial         write, then read_until the terminator.
// Each runs in rounds, interleaved with the others, on an unpaced
// pseudo-terminal (the libraries' own cost) and with the simulator
// answering at 115200 baud (time over the reply's wire time). Printed: the
// median time per exchange of each and its ratio to ours.
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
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
constexpr int kRounds = 9;
constexpr unsigned kPacedBaud = 115200;
constexpr int kReadTimeoutMs = 50;

struct Pacing {
    const char* name;
    unsigned baud;  // 0: unpaced
    int port;
    int exchanges;  // per round
};

// Seconds per exchange over one round of `exchanges`.
using Round = std::function<double(const Pacing&, const std::string& path)>;

struct Peer {
    const char* name;
    Round round;
    std::vector<double> seconds;
};

double time_exchanges(int exchanges, const std::function<void()>& exchange) {
    const auto start = Clock::now();
    for (int i = 0; i < exchanges; ++i) exchange();
    return std::chrono::duration<double>(Clock::now() - start).count() / exchanges;
}

double ours(const Pacing& p, const std::string&) {
    COM_Initialize(p.port, static_cast<int>(p.baud ? p.baud : kPacedBaud), 8, 'N', 1, kReadTimeoutMs);
    if (COM_Open(p.port) != 1) throw std::runtime_error("COM_Open failed");
    std::array<unsigned char, bench::kReadLength + 1> out{};
    const double s = time_exchanges(p.exchanges, [&] {
        if (OrvelRdBin(p.port, 0x00, 0x00, 0x00, bench::kReadLength, out.data()) != 0) {
            throw std::runtime_error("OrvelRdBin failed");
        }
    });
    COM_Close(p.port);
    return s;
}

boost::asio::serial_port open_asio(boost::asio::io_context& io, const std::string& path) {
    using boost::asio::serial_port_base;
    boost::asio::serial_port port(io, path);
    port.set_option(serial_port_base::baud_rate(kPacedBaud));
    port.set_option(serial_port_base::character_size(8));
    port.set_option(serial_port_base::parity(serial_port_base::parity::none));
    port.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one));
    port.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none));
    return port;
}

double asio_byte(const Pacing& p, const std::string& path) {
    boost::asio::io_context io;
    auto port = open_asio(io, path);
    const std::string frame = bench::rdbin_frame();
    std::array<unsigned char, 256> reply{};
    return time_exchanges(p.exchanges, [&] {
        boost::asio::write(port, boost::asio::buffer(frame));
        std::size_t count = 0;
        unsigned char byte = 0;
        do {
            boost::asio::read(port, boost::asio::buffer(&byte, 1));
            if (count < reply.size()) reply[count++] = byte;
        } while (byte != bench::kTerminator);
    });
}

double asio_available(const Pacing& p, const std::string& path) {
    boost::asio::io_context io;
    auto port = open_asio(io, path);
    const std::string frame = bench::rdbin_frame();
    std::array<unsigned char, 256> chunk{};
    return time_exchanges(p.exchanges, [&] {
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

double pyserial(const Pacing& p, const std::string& path) {
    const std::string command = std::string("'") + ORVEL_PYTHON + "' '" + PYSERIAL_SCRIPT + "' '" + path + "' " +
                                std::to_string(kPacedBaud) + " " + hex(bench::rdbin_frame()) + " " +
                                std::to_string(p.exchanges) + " 1";
    FILE* child = ::popen(command.c_str(), "r");
    if (!child) throw std::runtime_error("cannot start python");
    double seconds = 0;
    const int got = std::fscanf(child, "%lf", &seconds);
    if (::pclose(child) != 0 || got != 1) throw std::runtime_error("pyserial run failed");
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const Pacing pacings[] = {{"unpaced", 0, 21, 1000}, {"115200", kPacedBaud, 22, 100}};
    std::printf("READ BINARY of 8 bytes against the simulator, median of %d rounds\n", kRounds);
    std::fflush(stdout);
    for (const Pacing& p : pacings) {
        sim::SimulatorOptions options;
        options.baud = p.baud;
        options.keep_frames = 4;
        sim::Simulator simulator(std::move(options));
        simulator.map_port(p.port);
        // Power the card up once; every peer then reads the selected file.
        COM_Initialize(p.port, static_cast<int>(kPacedBaud), 8, 'N', 1, kReadTimeoutMs);
        if (COM_Open(p.port) != 1 || Gcr400PowerOn(p.port) != 0) {
            std::fprintf(stderr, "serial_peers_bench: the simulated reader did not power up\n");
            return 1;
        }
        std::array<unsigned char, bench::kReadLength + 1> out{};
        OrvelRdBin(p.port, 0, 0, 0, bench::kReadLength, out.data());
        COM_Close(p.port);
        const auto last = simulator.frames().back();
        const double wire = static_cast<double>(last.reply_wire.size()) * 10.0 / kPacedBaud;

        std::vector<Peer> peers = {{"ours (OrvelRdBin)", ours, {}},
                                   {"asio byte at a time", asio_byte, {}},
                                   {"asio what arrived", asio_available, {}}};
        if (PYSERIAL_AVAILABLE) peers.push_back({"pyserial read_until", pyserial, {}});
        try {
            for (int r = 0; r < kRounds; ++r) {
                for (auto& peer : peers) peer.seconds.push_back(peer.round(p, simulator.slave_path()));
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "serial_peers_bench: %s\n", e.what());
            return 1;
        }
        const double ours_s = median(peers.front().seconds);
        std::printf("\n%s (%d exchanges a round", p.name, p.exchanges);
        if (p.baud) std::printf("; the %zu-byte reply takes %.1f us on the wire", last.reply_wire.size(), wire * 1e6);
        std::printf(")\n");
        for (const auto& peer : peers) {
            const double s = median(peer.seconds);
            std::printf("  %-22s %9.1f us  peer/ours %.3f", peer.name, s * 1e6, s / ours_s);
            if (p.baud) std::printf("  over wire %+.2f %%", 100 * (s / wire - 1));
            std::printf("\n");
        }
        if (!PYSERIAL_AVAILABLE) std::printf("  (pyserial not installed: python3-serial)\n");
    }
    return 0;
}
