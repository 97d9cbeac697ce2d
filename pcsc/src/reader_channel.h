// One reader on one serial line: opening and reopening the line, card power,
// APDU exchanges and presence, all through the serial library and the card
// library's reader link.
//
// The line is in one of four states:
//   up       the line is open and the reader answered its last frame;
//   silent   a frame got no reply: the next presence check reports an error
//            once, so that pcscd forgets the card's power and session;
//   probing  each presence check sends a power-down, and the reader is back
//            when it answers (the card is then unpowered);
//   gone     the line hung up (device unplugged, simulator gone) and was
//            closed: each presence check tries to open it again.
// A line that is gone is IFD_COMMUNICATION_ERROR, not IFD_NO_SUCH_DEVICE:
// the latter has pcscd signal itself to rescan its readers at every poll,
// while a serial reader it keeps simply comes back with its line.
// Calls on one channel must not overlap; the handler keeps them apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "atr_structure.h"
#include "device_name.h"
#include "ifd_api.h"
#include "reader_blocks.h"

namespace ifd {

class ReaderChannel {
public:
    // port: the serial library's port number. device_path: set for a path,
    // mapped with TARVEX_COM<port> before each open.
    ReaderChannel(int port, std::string device_path, LineSettings settings);
    ~ReaderChannel();  // powers the card down and closes the line
    ReaderChannel(const ReaderChannel&) = delete;
    ReaderChannel& operator=(const ReaderChannel&) = delete;

    // IFD_SUCCESS once the line is open and configured.
    RESPONSECODE open();

    RESPONSECODE power_up(Atr& atr);
    RESPONSECODE power_down();
    // Writes the card's answer to rx and its length to rx_length.
    RESPONSECODE transmit(std::span<const std::uint8_t> apdu, std::span<std::uint8_t> rx, std::size_t& rx_length);
    // IFD_ICC_PRESENT, or IFD_COMMUNICATION_ERROR while the reader is away.
    RESPONSECODE presence();

    int port() const { return port_; }
    const Atr& atr() const { return atr_; }  // empty while the card is unpowered

private:
    enum class LineState { up, silent, probing, gone };

    struct FailureCodes {
        RESPONSECODE refused;  // the reader refused or garbled its reply
        RESPONSECODE quiet;    // the reader did not answer
    };
    // Sends the block and reads its reply into `reply`: OrvelRcvFrame's
    // result, or -1 when the block did not go out.
    int exchange(CommandBlock& block, ReplyBuffer& reply);
    // After a failed exchange: a hung-up line is closed (gone), a quiet one
    // marked silent. Returns the code the caller reports.
    RESPONSECODE line_failed(ReplyFault fault, FailureCodes codes);
    void close_line();
    void forget_card();
    // One line in pcscd's log: the reader's ATR, what is wrong with it and
    // the one clients get instead.
    void log_repaired_atr(std::span<const std::uint8_t> given, const CheckedAtr& checked) const;

    const int port_;
    const std::string device_path_;
    const LineSettings settings_;
    LineState state_ = LineState::gone;
    bool powered_ = false;
    Atr atr_;
};

}  // namespace ifd
