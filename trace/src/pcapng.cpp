#include "trace/pcapng.h"

#include <string_view>
#include <vector>

namespace trace {

namespace {

constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint16_t kLinkTypeUpperPdu = 252;
constexpr std::uint16_t kTagEnd = 0;
constexpr std::uint16_t kTagDissectorName = 12;
constexpr std::uint16_t kTagDirection = 35;
constexpr std::string_view kDissector = "iso7816";

// pcapng blocks in the writer's byte order (little-endian; the section
// header's byte-order magic says so).
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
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
void pad4(std::vector<std::uint8_t>& b) {
    while (b.size() % 4 != 0) b.push_back(0);
}

void write_block(std::ostream& out, std::uint32_t type, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> block;
    const auto total = static_cast<std::uint32_t>(12 + body.size());
    put32(block, type);
    put32(block, total);
    block.insert(block.end(), body.begin(), body.end());
    put32(block, total);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
}

}  // namespace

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
    put16(idb, 0);
    put32(idb, 0);  // no snapshot limit
    write_block(out_, kInterfaceDescription, idb);
}

void PcapngWriter::packet(std::uint64_t time_ns, bool sent, std::span<const std::uint8_t> pdu) {
    std::vector<std::uint8_t> data;
    // The dissector name, its length counting the zero padding.
    const auto name_room = static_cast<std::uint16_t>((kDissector.size() + 3) / 4 * 4);
    put16be(data, kTagDissectorName);
    put16be(data, name_room);
    data.insert(data.end(), kDissector.begin(), kDissector.end());
    pad4(data);
    put16be(data, kTagDirection);
    put16be(data, 4);
    const std::uint32_t direction = sent ? 0 : 1;
    for (int i = 3; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(direction >> (8 * i)));
    put16be(data, kTagEnd);
    put16be(data, 0);
    data.insert(data.end(), pdu.begin(), pdu.end());
    const auto captured = static_cast<std::uint32_t>(data.size());
    pad4(data);

    std::vector<std::uint8_t> epb;
    const std::uint64_t us = time_ns / 1000;
    put32(epb, 0);  // interface 0
    put32(epb, static_cast<std::uint32_t>(us >> 32));
    put32(epb, static_cast<std::uint32_t>(us));
    put32(epb, captured);
    put32(epb, captured);
    epb.insert(epb.end(), data.begin(), data.end());
    write_block(out_, kEnhancedPacket, epb);
}

}  // namespace trace
