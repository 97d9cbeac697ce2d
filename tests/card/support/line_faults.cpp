#include "line_faults.h"

#include <atomic>
#include <cstdint>
#include <span>

#include "serial_line.h"
#include "tarvex.h"

namespace card_test {
namespace {

// The serial library's line, with the writes that are due to fail refused
// before they reach it.
class FaultyLine final : public orvel::SerialLine {
public:
    void set(int count, int after) {
        writes_to_pass_ = after;
        writes_to_fail_ = count;
    }

    void clear_received(int port) override { static_cast<void>(COM_RxBuffer_Clear(port)); }

    bool write(int port, std::span<const unsigned char> bytes) override {
        if (writes_to_pass_ > 0) {
            --writes_to_pass_;
        } else if (writes_to_fail_ > 0) {
            --writes_to_fail_;
            return false;
        }
        return COM_Write(port, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }

    bool read(int port, std::span<unsigned char> bytes) override {
        return COM_Read(port, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }

private:
    std::atomic<int> writes_to_pass_{0};
    std::atomic<int> writes_to_fail_{0};
};

FaultyLine faulty_line;

}  // namespace

void fail_writes(int count, int after) {
    faulty_line.set(count, after);
    orvel::install_serial_line(&faulty_line);
}

void clear_write_faults() {
    orvel::install_serial_line(nullptr);
    faulty_line.set(0, 0);
}

}  // namespace card_test
