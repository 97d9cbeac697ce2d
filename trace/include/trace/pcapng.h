// Captures that Wireshark decodes with no setup: pcapng with link type
// LINKTYPE_WIRESHARK_UPPER_PDU (252), each packet led by the exported-PDU
// tags naming the dissector "iso7816" and the direction (0 sent to the card,
// 1 received from it).
#pragma once

#include <cstdint>
#include <ostream>
#include <span>

namespace trace {

class PcapngWriter {
public:
    // Writes the section header and the one interface.
    explicit PcapngWriter(std::ostream& out);

    // One packet: an APDU or ATR, sent (to the card) or received, at
    // time_ns (nanoseconds; written in microseconds).
    void packet(std::uint64_t time_ns, bool sent, std::span<const std::uint8_t> pdu);

private:
    std::ostream& out_;
};

}  // namespace trace
