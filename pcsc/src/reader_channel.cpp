#include "reader_channel.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "atr_structure.h"
#include "driver_log.h"
#include "orvel.h"
#include "port_mapping.h"
#include "tarvex.h"

namespace ifd {
namespace {

constexpr int kOpened = 1;
constexpr int kNotSent = -1;
constexpr int kNoCompleteReply = 1;

// A hung-up tty refuses every request, purging its queue included. Between
// exchanges the receive queue holds nothing worth keeping: the card library
// discards it before each frame anyway.
bool line_hung_up(int port) { return COM_RxBuffer_Clear(port) == 0; }

std::string hex_text(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
        std::array<char, 4> digits{};
        std::snprintf(digits.data(), digits.size(), "%02X ", b);
        text += digits.data();
    }
    if (!text.empty()) text.pop_back();
    return text;
}

}  // namespace

ReaderChannel::ReaderChannel(int port, std::string device_path, LineSettings settings)
    : port_(port), device_path_(std::move(device_path)), settings_(settings) {}

ReaderChannel::~ReaderChannel() {
    if (state_ != LineState::gone) {
        // Leave the card unpowered, as a reader that is switched off would.
        if (powered_) static_cast<void>(Gcr400PowerOff(port_));
        COM_Close(port_);
    }
    unmap_port(port_, device_path_);
}

RESPONSECODE ReaderChannel::open() {
    const int opened = open_port(port_, device_path_, settings_);
    forget_card();
    if (opened == kOpened) {
        state_ = LineState::up;
        return IFD_SUCCESS;
    }
    // 0 with the port held: opened but not configured, ours to release.
    // -99 is somebody else's open port and stays as it is.
    if (opened == 0 && IsOpened(port_)) COM_Close(port_);
    state_ = LineState::gone;
    return IFD_COMMUNICATION_ERROR;
}

void ReaderChannel::log_repaired_atr(std::span<const std::uint8_t> given, const CheckedAtr& checked) const {
    const std::string reader =
        "GCR400 reader on " + (device_path_.empty() ? "COM" + std::to_string(port_) : device_path_);
    const std::string instead = "; clients get " + hex_text(checked.atr.view());
    if (*checked.fault == AtrFault::missing) {
        log_error(reader + ": the power-up reply carries no ATR" + instead);
        return;
    }
    log_error(reader + ": the card's ATR " + hex_text(given) + " is malformed (" +
              std::string(describe(*checked.fault)) + ")" + instead);
}

void ReaderChannel::forget_card() {
    powered_ = false;
    atr_ = Atr{};
}

void ReaderChannel::close_line() {
    COM_Close(port_);
    state_ = LineState::gone;
    forget_card();
}

int ReaderChannel::exchange(CommandBlock& block, ReplyBuffer& reply) {
    reply.fill(0);
    const auto bytes = block.block();
    if (OrvelSendFrame(port_, bytes.data(), static_cast<int>(bytes.size())) != 0) return kNotSent;
    return OrvelRcvFrame(port_, reply.data());
}

RESPONSECODE ReaderChannel::line_failed(ReplyFault fault, FailureCodes codes) {
    if (fault == ReplyFault::refused || fault == ReplyFault::malformed) {
        state_ = LineState::up;  // the reader is there; it did not take the frame
        return codes.refused;
    }
    if (line_hung_up(port_)) {
        close_line();
        return IFD_COMMUNICATION_ERROR;
    }
    // What the card and the reader hold now is anyone's guess.
    state_ = LineState::silent;
    forget_card();
    return codes.quiet;
}

RESPONSECODE ReaderChannel::power_up(Atr& atr) {
    if (state_ == LineState::gone) return IFD_COMMUNICATION_ERROR;
    forget_card();
    CommandBlock block = power_up_block();
    ReplyBuffer reply;
    const int received = exchange(block, reply);
    constexpr FailureCodes codes{IFD_ERROR_POWER_ACTION, IFD_COMMUNICATION_ERROR};
    if (received == kNotSent) return line_failed(ReplyFault::send_failed, codes);
    const auto result = power_up_atr(received, reply);
    if (const auto* fault = std::get_if<ReplyFault>(&result)) return line_failed(*fault, codes);
    state_ = LineState::up;
    powered_ = true;
    const auto given = std::get<std::span<const std::uint8_t>>(result);
    const CheckedAtr checked = check_atr(given);
    if (checked.fault) log_repaired_atr(given, checked);
    atr_ = checked.atr;
    atr = atr_;
    return IFD_SUCCESS;
}

RESPONSECODE ReaderChannel::power_down() {
    if (state_ == LineState::gone) return IFD_COMMUNICATION_ERROR;
    // The block goes out here rather than through Gcr400PowerOff, whose
    // result 2 does not tell a silent reader from a refusing one.
    CommandBlock block = power_down_block();
    ReplyBuffer reply;
    const int received = exchange(block, reply);
    constexpr FailureCodes codes{IFD_ERROR_POWER_ACTION, IFD_COMMUNICATION_ERROR};
    if (received == kNotSent) return line_failed(ReplyFault::send_failed, codes);
    if (const auto fault = power_down_fault(received, reply)) return line_failed(*fault, codes);
    state_ = LineState::up;
    forget_card();
    return IFD_SUCCESS;
}

RESPONSECODE ReaderChannel::transmit(std::span<const std::uint8_t> apdu, std::span<std::uint8_t> rx,
                                     std::size_t& rx_length) {
    rx_length = 0;
    if (state_ == LineState::gone) return IFD_COMMUNICATION_ERROR;
    auto built = command_block(apdu);
    if (const auto* refusal = std::get_if<ApduRefusal>(&built)) {
        return *refusal == ApduRefusal::malformed ? IFD_COMMUNICATION_ERROR : IFD_NOT_SUPPORTED;
    }
    ReplyBuffer reply;
    const int received = exchange(std::get<CommandBlock>(built), reply);
    constexpr FailureCodes codes{IFD_COMMUNICATION_ERROR, IFD_RESPONSE_TIMEOUT};
    if (received == kNotSent) return line_failed(ReplyFault::send_failed, codes);
    const auto answer = card_answer(received, reply);
    if (const auto* fault = std::get_if<ReplyFault>(&answer)) return line_failed(*fault, codes);
    state_ = LineState::up;
    const auto bytes = std::get<std::span<const std::uint8_t>>(answer);
    if (bytes.size() > rx.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::ranges::copy(bytes, rx.begin());
    rx_length = bytes.size();
    return IFD_SUCCESS;
}

RESPONSECODE ReaderChannel::presence() {
    switch (state_) {
        case LineState::gone:
            // The device may be back (plugged in again, simulator restarted).
            return open() == IFD_SUCCESS ? IFD_ICC_PRESENT : IFD_COMMUNICATION_ERROR;
        case LineState::up:
            if (!line_hung_up(port_)) return IFD_ICC_PRESENT;
            close_line();
            return IFD_COMMUNICATION_ERROR;
        case LineState::silent:
            // One error first, so that pcscd drops the card's power state and
            // powers it up afresh once the reader answers again.
            state_ = LineState::probing;
            return IFD_COMMUNICATION_ERROR;
        case LineState::probing: break;
    }
    if (line_hung_up(port_)) {
        close_line();
        return IFD_COMMUNICATION_ERROR;
    }
    // A power-down is the one frame that changes nothing the card still
    // holds: its power and session were given up already. Any reply, even
    // a refusal, says the reader is back.
    CommandBlock block = power_down_block();
    ReplyBuffer reply;
    const int received = exchange(block, reply);
    if (received == kNotSent || received == kNoCompleteReply) {
        if (line_hung_up(port_)) close_line();
        return IFD_COMMUNICATION_ERROR;
    }
    state_ = LineState::up;
    return IFD_ICC_PRESENT;
}

}  // namespace ifd
