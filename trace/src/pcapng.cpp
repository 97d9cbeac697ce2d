/*
 * Writes a pcapng capture of card PDUs. The constructor emits a section header and one interface
 * of the upper-PDU link type with nanosecond timestamps. Each packet call then appends an enhanced
 * packet block whose data is a tag list followed by the PDU bytes. The tags name the dissector,
 * the protocol column for an ATR, and the direction. Every block goes through write_block, which
 * frames a body with its type and total length at both ends.
 */
#include "trace/pcapng.h"

#include <vector>

namespace trace {

namespace {

// pcapng block type codes.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint16_t kLinkTypeUpperPdu = 252;
constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionTimeResolution = 9;  // if_tsresol
constexpr std::uint8_t kNanoseconds = 9;            // 10^-9 s
constexpr std::uint16_t kTagEnd = 0;
constexpr std::uint16_t kTagDissectorName = 12;
constexpr std::uint16_t kTagProtocolColumn = 33;
constexpr std::uint16_t kTagDirection = 35;
constexpr std::string_view kProtocol = "ISO 7816";

// pcapng blocks in the writer's byte order (little-endian; the section
// header's byte-order magic says so).
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    // Least significant byte first, matching the byte order the section header declares.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Exported-PDU tags are big-endian whatever the file's order.
void put16be(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
// Pads with zeros to a multiple of four, as block bodies and tag values need; 13 bytes become 16.
void pad4(std::vector<std::uint8_t>& b) {
    while (b.size() % 4 != 0) b.push_back(0);
}
// A text tag, its length counting the zero padding.
void put_text_tag(std::vector<std::uint8_t>& b, std::uint16_t tag, std::string_view text) {
    put16be(b, tag);
    // The declared length is the text rounded up to four, so "iso7816" declares 8 and gets one
    // zero byte. This only matches if b was already a multiple of four on entry.
    put16be(b, static_cast<std::uint16_t>((text.size() + 3) / 4 * 4));
    b.insert(b.end(), text.begin(), text.end());
    pad4(b);
}

void write_block(std::ostream& out, std::uint32_t type, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> block;
    // The 12 bytes are the type, the leading length and the trailing length. The body must already
    // be a multiple of four, since nothing is padded here.
    const auto total = static_cast<std::uint32_t>(12 + body.size());
    put32(block, type);
    put32(block, total);
    block.insert(block.end(), body.begin(), body.end());
    put32(block, total);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
}

}  // namespace

// Commands and ATRs get fixed names. A response whose first byte is 0x3B or 0x3F gets
// "gsm_sim.response", and any other response, including an empty one, gets "iso7816".
std::string_view pcapng_dissector(PduKind kind, std::span<const std::uint8_t> pdu) {
    switch (kind) {
        case PduKind::command: return "iso7816";
        case PduKind::atr: return "iso7816.atr";
        case PduKind::response: break;
    }
    const bool looks_like_an_atr = !pdu.empty() && (pdu[0] == 0x3B || pdu[0] == 0x3F);
    return looks_like_an_atr ? "gsm_sim.response" : "iso7816";
}

PcapngWriter::PcapngWriter(std::ostream& out) : out_(out) {
    std::vector<std::uint8_t> shb;
    put32(shb, 0x1A2B3C4D);  // byte-order magic
    put16(shb, 1);           // version 1.0
    put16(shb, 0);
    put32(shb, 0xFFFFFFFF);  // section length unknown
    put32(shb, 0xFFFFFFFF);
    write_block(out_, kSectionHeader, shb);
    std::vector<std::uint8_t> idb;
    put16(idb, kLinkTypeUpperPdu);
    // Reserved field, written as zero.
    put16(idb, 0);
    put32(idb, 0);  // no snapshot limit
    // A one-byte time-resolution option, padded to four and followed by the end-of-options marker.
    put16(idb, kOptionTimeResolution);
    put16(idb, 1);
    idb.push_back(kNanoseconds);
    pad4(idb);
    put16(idb, kOptionEnd);
    put16(idb, 0);
    write_block(out_, kInterfaceDescription, idb);
}

void PcapngWriter::packet(std::uint64_t time_ns, PduKind kind, std::span<const std::uint8_t> pdu) {
    std::vector<std::uint8_t> data;
    put_text_tag(data, kTagDissectorName, pcapng_dissector(kind, pdu));
    // The ATR's dissector leaves the protocol column to its caller.
    if (kind == PduKind::atr) put_text_tag(data, kTagProtocolColumn, kProtocol);
    put16be(data, kTagDirection);
    put16be(data, 4);
    // 0 for a command, 1 for an ATR or a response, written as a big-endian 32-bit value.
    const std::uint32_t direction = kind == PduKind::command ? 0 : 1;
    for (int i = 3; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(direction >> (8 * i)));
    put16be(data, kTagEnd);
    put16be(data, 0);
    data.insert(data.end(), pdu.begin(), pdu.end());
    // The captured length counts tags and PDU but not the trailing padding. A command with a
    // 5-byte PDU has 12 bytes of dissector tag, 8 of direction and 4 of end, so 29 captured,
    // padded to 32.
    const auto captured = static_cast<std::uint32_t>(data.size());
    pad4(data);

    std::vector<std::uint8_t> epb;
    put32(epb, 0);  // interface 0
    // The timestamp is in nanoseconds to match the interface's resolution, written high 32 bits
    // first.
    put32(epb, static_cast<std::uint32_t>(time_ns >> 32));
    put32(epb, static_cast<std::uint32_t>(time_ns));
    // Captured and original lengths are equal because nothing is cut.
    put32(epb, captured);
    put32(epb, captured);
    epb.insert(epb.end(), data.begin(), data.end());
    write_block(out_, kEnhancedPacket, epb);
}

}  // namespace trace
