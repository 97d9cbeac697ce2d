/*
 * Picks port numbers, maps a path to a port through TARVEX_COM<n> and opens the line. Every read
 * or write of those variables here happens under one process-wide mutex. open_port sets the
 * variable before COM_Initialize and COM_Open, and unmap_port clears it only when a path was
 * given.
 */
#include "port_mapping.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "tarvex.h"

namespace ifd {
namespace {

std::mutex& environment_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string variable_name(int port) { return "TARVEX_COM" + std::to_string(port); }

}  // namespace

std::optional<int> free_port(std::span<const int> taken) {
    std::lock_guard lock(environment_mutex());
    for (int port = kMaxComPort; port >= 1; --port) {
        if (std::ranges::find(taken, port) != taken.end() || IsOpened(port)) continue;
        const char* mapped = std::getenv(variable_name(port).c_str());
        // A variable that is set but empty does not count as a mapping, so its port can still be
        // chosen.
        if (mapped && *mapped) continue;
        return port;
    }
    return std::nullopt;
}

int open_port(int port, const std::string& device_path, const LineSettings& settings) {
    std::lock_guard lock(environment_mutex());
    // When setenv fails the port is neither initialized nor opened, and 0 is returned.
    if (!device_path.empty() && setenv(variable_name(port).c_str(), device_path.c_str(), 1) != 0) return 0;
    COM_Initialize(port, settings.baud, settings.data_bits, settings.parity, stop_bits_code(settings.stop_bits),
                   settings.read_timeout_ms);
    return COM_Open(port);
}

void unmap_port(int port, const std::string& device_path) {
    if (device_path.empty()) return;
    std::lock_guard lock(environment_mutex());
    unsetenv(variable_name(port).c_str());
}

}  // namespace ifd
