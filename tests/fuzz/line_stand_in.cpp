/*
 * Puts a single file-scope StandIn, derived from orvel::SerialLine, under the card library. reset
 * loads the bytes to serve and the write-failure mask, clears the recorded frames and installs the
 * object. After that, reads consume the served span in order and writes record every frame, then
 * report success or failure by mask bit. The free functions at the end give the fuzzer the frames
 * and the read position. All state lives in that one object, so reset must run before each input
 * or the frames and position of the previous input remain.
 */
#include "line_stand_in.h"

#include <cstdlib>

#include "serial_line.h"

namespace fuzz_line {
namespace {

// The card library reaches only kPort and always with a buffer; anything
// else is a fault in the library (it passes the caller's port through
// unchanged).
void require_port(int port) {
    // Aborting here turns a wrong port into a crash the fuzzer reports.
    if (port != kPort) std::abort();
}
void require_call(int port, const unsigned char* buffer) {
    require_port(port);
    if (buffer == nullptr) std::abort();
}

class StandIn final : public orvel::SerialLine {
public:
    void reset(std::span<const std::uint8_t> line, std::uint32_t write_failures) {
        served_ = line;
        position_ = 0;
        failing_writes_ = write_failures;
        frames_.clear();
    }

    // Replies arrive after the send here, so there is nothing stale to drop.
    void clear_received(int port) override { require_port(port); }

    bool write(int port, std::span<const unsigned char> bytes) override {
        require_call(port, bytes.data());
        const std::size_t index = frames_.size();
        frames_.emplace_back(bytes.begin(), bytes.end());
        // The frame is recorded before the result is chosen, so failed writes still appear in
        // frames(). Only writes 0..31 can fail; later ones always succeed. Example: write_failures
        // 0b101 fails writes 0 and 2.
        return index >= 32 || (failing_writes_ & (1u << index)) == 0;
    }

    // Fills bytes in order and returns false as soon as the input runs out or a timeout marker is
    // met. Bytes filled before that stay written, and the marker counts as consumed.
    bool read(int port, std::span<unsigned char> bytes) override {
        require_call(port, bytes.data());
        for (unsigned char& out : bytes) {
            if (position_ >= served_.size()) return false;
            const std::uint8_t byte = served_[position_++];
            if (byte == kReadTimeoutMarker) return false;
            out = byte;
        }
        return true;
    }

    const std::vector<std::vector<std::uint8_t>>& frames() const { return frames_; }
    std::size_t position() const { return position_; }
    // Includes consumed timeout markers, because position_ advances past them too.
    std::span<const std::uint8_t> served_so_far() const { return served_.first(position_); }

private:
    std::span<const std::uint8_t> served_;
    std::size_t position_ = 0;
    std::uint32_t failing_writes_ = 0;
    std::vector<std::vector<std::uint8_t>> frames_;
};

// One shared instance: install_serial_line gets its address, so it must outlive every library
// call.
StandIn stand_in;

}  // namespace

void reset(std::span<const std::uint8_t> line, std::uint32_t write_failures) {
    stand_in.reset(line, write_failures);
    orvel::install_serial_line(&stand_in);
}

const std::vector<std::vector<std::uint8_t>>& written_frames() { return stand_in.frames(); }
std::size_t bytes_served() { return stand_in.position(); }
std::span<const std::uint8_t> served_so_far() { return stand_in.served_so_far(); }

}  // namespace fuzz_line
