// The serial library as the card library's line, and the one place another
// line can take its place.
#include "serial_line.h"

#include <atomic>
#include <cstdint>

#include "tarvex.h"

namespace orvel {
namespace {

class TarvexLine final : public SerialLine {
public:
    void clear_received(int port) override { static_cast<void>(COM_RxBuffer_Clear(port)); }
    bool write(int port, std::span<const unsigned char> bytes) override {
        return COM_Write(port, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    bool read(int port, std::span<unsigned char> bytes) override {
        return COM_Read(port, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
};

constinit TarvexLine tarvex_line;
constinit std::atomic<SerialLine*> installed{nullptr};

}  // namespace

SerialLine& serial_line() {
    SerialLine* line = installed.load(std::memory_order_acquire);
    return line != nullptr ? *line : tarvex_line;
}

SerialLine& tarvex_serial_line() { return tarvex_line; }

void install_serial_line(SerialLine* line) { installed.store(line, std::memory_order_release); }

}  // namespace orvel
