// Captures that Wireshark decodes with no setup: pcapng with link type
// LINKTYPE_WIRESHARK_UPPER_PDU (252), each packet led by exported-PDU tags
// naming its dissector and its direction (0 sent to the card, 1 received
// from it), times in nanoseconds (if_tsresol 9).
//
// Wireshark's "iso7816" dissector takes every packet from the card that
// starts with 3B or 3F for an answer to reset (it has no way to be told
// otherwise). So the ATR goes to its own dissector, "iso7816.atr"; a
// response APDU goes to "iso7816", which shows SW1 SW2 and the command it
// answers, unless its data start with 3B or 3F: that one goes to
// "gsm_sim.response", which shows the data and SW1 SW2 (as one status word)
// but not the command it answers.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

namespace trace {

enum class PduKind : std::uint8_t { command, response, atr };

// The dissector a packet is written for.
std::string_view pcapng_dissector(PduKind kind, std::span<const std::uint8_t> pdu);

class PcapngWriter {
public:
    // Writes the section header and the one interface.
    explicit PcapngWriter(std::ostream& out);

    // One packet: an APDU or ATR at time_ns, nanoseconds since the Unix
    // epoch (or since the first record, for a record with no wall clock).
    void packet(std::uint64_t time_ns, PduKind kind, std::span<const std::uint8_t> pdu);

private:
    std::ostream& out_;
};

}  // namespace trace
