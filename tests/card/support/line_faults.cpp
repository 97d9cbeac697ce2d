/*
 * Lets a test make chosen writes on the card library's line fail while reads and clears still
 * reach the serial library's line. fail_writes arms the one static FaultyLine with its counts and
 * installs it. Each write first uses up the count of writes to pass, then the count of writes to
 * fail, and returns false for those without forwarding.
 */
#include "line_faults.h"

#include <atomic>
#include <span>

#include "serial_line.h"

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

    void clear_received(int port) override { orvel::tarvex_serial_line().clear_received(port); }

    bool write(int port, std::span<const unsigned char> bytes) override {
        // Passing writes are counted before failing ones, so set(1, 4) forwards writes one to
        // four, refuses the fifth and forwards every write after it.
        if (writes_to_pass_ > 0) {
            --writes_to_pass_;
        } else if (writes_to_fail_ > 0) {
            --writes_to_fail_;
            return false;
        }
        return orvel::tarvex_serial_line().write(port, bytes);
    }

    bool read(int port, std::span<unsigned char> bytes) override {
        return orvel::tarvex_serial_line().read(port, bytes);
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
    // The line is uninstalled before the counts are zeroed, so the faulty line is never in place
    // with stale counts reset halfway.
    orvel::install_serial_line(nullptr);
    faulty_line.set(0, 0);
}

}  // namespace card_test
