// What a spy record says happened on the line: the calls, the frames each
// way with their reader commands, APDUs and status words, the card
// library's verdict on each reply, time-outs and the gaps between bytes.
//
// LineDecoder takes the records one at a time and hands each event on as
// soon as it is known, keeping only per-port state: the characters of the
// frame being assembled (at most kMaxFrameText each way) and the last
// command, for at most kMaxPorts ports at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "trace/pcapng.h"
#include "trace/record_reader.h"
#include "trace/spy_record.h"

namespace trace {

struct Event {
    enum class Kind : std::uint8_t {
        session,     // a process began recording
        call,        // a library call other than the transfers
        command,     // a frame sent
        reply,       // a frame received
        timeout,     // a read that did not get all its bytes in time
        gap,         // a pause between two bytes of one reply
        incomplete,  // a reply begun and abandoned (discarded, or followed by a new command)
        lost,        // records lost: a damaged stretch skipped, or a record its process did not finish
        end,         // the record ends with a torn record, or damage with no whole record after it
    };
    Kind kind = Kind::call;
    std::uint64_t time_ns = 0;  // since the first record
    std::uint64_t wall_ns = 0;  // nanoseconds since the Unix epoch; 0 when the record carries no anchor
    int port = -1;
    std::size_t frame = 0;  // the exchange's number on its port (commands and replies)
    std::string text;       // one line for people
    Bytes block;            // a command's or reply's decoded block, without its check character
    // The same in named fields, for --json.
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::pair<std::string, std::int64_t>> numbers;
    // The APDU or ATR a command or reply carries, for captures.
    enum class Pdu : std::uint8_t { none, command_apdu, response_apdu, atr };
    Pdu pdu = Pdu::none;
    Bytes pdu_bytes;
};

std::string_view kind_name(Event::Kind kind);

struct DecodeOptions {
    std::uint64_t gap_ns = 20'000'000;  // a pause within a reply longer than this is reported
    bool every_call = false;            // also the transfers and queue queries, call by call
};

// Characters of one frame kept while it is assembled: far more than the
// longest frame (2 * kMaxFrameBytes), so that a longer one still reads as
// too long, and memory stays bounded whatever the record holds.
inline constexpr std::size_t kMaxFrameText = 1024;
// Ports followed at once; past that, the one unused longest is forgotten
// (its exchange numbers start again).
inline constexpr std::size_t kMaxPorts = 256;

class LineDecoder {
public:
    using Sink = std::function<void(const Event&)>;
    // Each event goes to `sink` as soon as it is complete; the event is
    // reused afterwards.
    LineDecoder(const DecodeOptions& options, Sink sink);
    ~LineDecoder();
    LineDecoder(const LineDecoder&) = delete;
    LineDecoder& operator=(const LineDecoder&) = delete;

    void call(const spy::Call& call);
    void problem(const spy::Problem& problem);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The events of a record read whole (read_record_file), its problems in place.
std::vector<Event> decode_line(const spy::RecordFile& file, const DecodeOptions& options = {});

// The APDUs of a card exchange: the command's payload, and the reply's data
// and SW1 SW2 (what follows the reader status); the ATR after a power-up.
struct ExchangePdus {
    Event::Pdu command = Event::Pdu::none;
    Bytes command_bytes;
    Event::Pdu reply = Event::Pdu::none;
    Bytes reply_bytes;
};
ExchangePdus exchange_pdus(const ParsedFrame& command, std::span<const std::uint8_t> reply_block);

// The capture's kind of packet for an event's PDU (not Pdu::none).
constexpr PduKind pdu_kind(Event::Pdu pdu) {
    return pdu == Event::Pdu::command_apdu ? PduKind::command
           : pdu == Event::Pdu::atr        ? PduKind::atr
                                           : PduKind::response;
}

}  // namespace trace
