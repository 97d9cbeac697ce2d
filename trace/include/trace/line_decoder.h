// What a spy record says happened on the line: the calls, the frames each
// way with their reader commands, APDUs and status words, the card
// library's verdict on each reply, time-outs and the gaps between bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
        end,         // the record ends with a torn or damaged record
    };
    Kind kind = Kind::call;
    std::uint64_t time_ns = 0;  // since the first record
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

}  // namespace trace
