#include "reader_blocks.h"

#include <algorithm>
#include <initializer_list>

namespace ifd {
namespace {

constexpr std::size_t kLnOffset = 1;
constexpr std::size_t kStatusOffset = 2;
constexpr std::size_t kRestOffset = 3;
constexpr std::size_t kHeaderOnly = 4;  // CLA INS P1 P2
constexpr std::size_t kInsOffset = 1;
constexpr std::size_t kP3Offset = 4;
constexpr std::size_t kStatusWordSize = 2;
// Extended length: 00 and two length bytes where a short APDU has P3.
constexpr std::size_t kExtendedHeaderSize = 7;
constexpr std::size_t kExtendedLeSize = 2;

// 60 LN command, then the parts one after the other; LN counts what
// follows it. The parts fit: callers check against kMaxCarriedApdu.
CommandBlock make_block(std::uint8_t reader_command, std::initializer_list<std::span<const std::uint8_t>> parts) {
    CommandBlock block;
    auto out = block.bytes.begin();
    *out++ = kBlockStart;
    *out++ = 0;  // LN, below
    *out++ = reader_command;
    for (const auto part : parts) out = std::ranges::copy(part, out).out;
    block.length = static_cast<std::size_t>(out - block.bytes.begin());
    block.bytes[kLnOffset] = static_cast<std::uint8_t>(block.length - 2);
    return block;
}

std::variant<CommandBlock, ApduRefusal> as_it_stands(std::span<const std::uint8_t> apdu) {
    if (apdu.size() > kMaxCarriedApdu) return ApduRefusal::too_long;
    return make_block(kReaderCardInput, {apdu});
}

// P3 00 opens an extended length: then 2 bytes of Le (case 2E), or 2 bytes
// of Lc (not 0), the data and no Le or 2 bytes of it (3E, 4E).
bool is_extended_length(std::span<const std::uint8_t> apdu) {
    if (apdu.size() == kExtendedHeaderSize) return true;
    if (apdu.size() < kExtendedHeaderSize) return false;
    const std::size_t lc = static_cast<std::size_t>(apdu[kP3Offset + 1]) << 8 | apdu[kP3Offset + 2];
    return lc != 0 &&
           (apdu.size() == kExtendedHeaderSize + lc || apdu.size() == kExtendedHeaderSize + lc + kExtendedLeSize);
}

// Block start, LN and the reply's length: the LN bytes after LN are the
// status and the rest, and the check character follows them.
std::variant<std::span<const std::uint8_t>, ReplyFault> rest_of_reply(int received,
                                                                      std::span<const std::uint8_t> reply) {
    if (received == 1) return ReplyFault::no_reply;
    if (received != 0) return ReplyFault::refused;
    if (reply.size() <= kRestOffset || reply[0] != kBlockStart) return ReplyFault::malformed;
    const std::size_t ln = reply[kLnOffset];
    if (ln < 1 || kLnOffset + 1 + ln + 1 > std::min(reply.size(), kMaxReplyBytes)) return ReplyFault::malformed;
    return reply.subspan(kRestOffset, ln - 1);
}

}  // namespace

std::variant<CommandBlock, ApduRefusal> command_block(std::span<const std::uint8_t> apdu) {
    if (apdu.size() < kHeaderOnly) return ApduRefusal::malformed;
    if (apdu.size() == kHeaderOnly) {  // case 1: T=0 needs a P3
        constexpr std::array<std::uint8_t, 1> kNoData = {0x00};
        return make_block(kReaderCardInput, {apdu, kNoData});
    }
    if (apdu.size() == kDebitApduSize && apdu[kInsOffset] == kInsDebit) return as_it_stands(apdu);
    const std::size_t p3 = apdu[kP3Offset];
    if (apdu.size() == kApduHeaderSize) {  // case 2: P3 is Le
        if (p3 > kMaxResponseData) return ApduRefusal::too_long;
        return make_block(kReaderCardOutput, {apdu});
    }
    if (p3 == 0) {
        if (is_extended_length(apdu)) return ApduRefusal::extended_length;
        return as_it_stands(apdu);
    }
    // Case 4: one Le byte after Lc data bytes, carried by GET RESPONSE.
    if (apdu.size() == kApduHeaderSize + p3 + 1) return as_it_stands(apdu.first(apdu.size() - 1));
    return as_it_stands(apdu);  // case 3, and bytes of no case
}

CommandBlock power_up_block() { return make_block(kReaderPowerUp, {kPowerUpParameters}); }

CommandBlock power_down_block() {
    constexpr std::array<std::uint8_t, 1> kParameter = {kPowerDownParameter};
    return make_block(kReaderPowerDown, {kParameter});
}

std::optional<ReplyFault> power_down_fault(int received, std::span<const std::uint8_t> reply) {
    const auto rest = rest_of_reply(received, reply);
    if (const auto* fault = std::get_if<ReplyFault>(&rest)) return *fault;
    if (reply[kStatusOffset] != kReaderStatusOk) return ReplyFault::refused;
    return std::nullopt;
}

std::variant<std::span<const std::uint8_t>, ReplyFault> card_answer(int received, std::span<const std::uint8_t> reply) {
    auto rest = rest_of_reply(received, reply);
    if (const auto* answer = std::get_if<std::span<const std::uint8_t>>(&rest);
        answer && answer->size() < kStatusWordSize) {
        return ReplyFault::malformed;
    }
    return rest;
}

std::variant<std::span<const std::uint8_t>, ReplyFault> power_up_atr(int received,
                                                                     std::span<const std::uint8_t> reply) {
    if (const auto fault = power_down_fault(received, reply)) return *fault;
    return rest_of_reply(received, reply);
}

}  // namespace ifd
