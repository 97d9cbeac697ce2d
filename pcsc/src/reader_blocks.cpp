#include "reader_blocks.h"

#include <algorithm>

namespace ifd {
namespace {

constexpr std::size_t kLnOffset = 1;
constexpr std::size_t kStatusOffset = 2;
constexpr std::size_t kRestOffset = 3;
constexpr std::size_t kHeaderOnly = 4;  // CLA INS P1 P2
constexpr std::size_t kLcOffset = 4;
constexpr std::size_t kStatusWordSize = 2;
constexpr std::size_t kMinAtrSize = 2;  // TS T0
constexpr std::uint8_t kAtrDirect = 0x3B;
constexpr std::uint8_t kAtrInverse = 0x3F;
constexpr std::array<std::uint8_t, 3> kPowerUpParameters = {0x02, 0x00, 0x00};
constexpr std::uint8_t kPowerDownParameter = 0x00;

// 60 LN command CLA INS P1 P2 P3 data; LN counts what follows it.
CommandBlock make_block(std::uint8_t reader_command, std::span<const std::uint8_t> header, std::uint8_t p3,
                        std::span<const std::uint8_t> data) {
    CommandBlock block;
    auto out = block.bytes.begin();
    *out++ = kBlockStart;
    *out++ = 0;  // LN, below
    *out++ = reader_command;
    out = std::ranges::copy(header, out).out;
    *out++ = p3;
    out = std::ranges::copy(data, out).out;
    block.length = static_cast<std::size_t>(out - block.bytes.begin());
    block.bytes[kLnOffset] = static_cast<std::uint8_t>(block.length - 2);
    return block;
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
    const auto header = apdu.first(kHeaderOnly);
    if (apdu.size() == kHeaderOnly) return make_block(kReaderCardInput, header, 0x00, {});  // case 1
    const std::uint8_t p3 = apdu[kLcOffset];
    if (apdu.size() == kApduHeaderSize) {  // case 2: P3 is Le
        if (p3 > kMaxResponseData) return ApduRefusal::too_long;
        return make_block(kReaderCardOutput, header, p3, {});
    }
    // Lc 0 followed by more bytes opens an extended length.
    if (p3 == 0) return ApduRefusal::extended_length;
    const std::size_t lc = p3;
    // Case 3 is exactly Lc data bytes; case 4 has one Le byte after them.
    if (apdu.size() != kApduHeaderSize + lc && apdu.size() != kApduHeaderSize + lc + 1) {
        return ApduRefusal::malformed;
    }
    if (lc > kMaxCommandData) return ApduRefusal::too_long;
    return make_block(kReaderCardInput, header, p3, apdu.subspan(kApduHeaderSize, lc));
}

CommandBlock power_up_block() {
    return make_block(kReaderPowerUp, {}, kPowerUpParameters[0], std::span(kPowerUpParameters).subspan(1));
}

CommandBlock power_down_block() { return make_block(kReaderPowerDown, {}, kPowerDownParameter, {}); }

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

std::variant<Atr, ReplyFault> power_up_atr(int received, std::span<const std::uint8_t> reply) {
    if (const auto fault = power_down_fault(received, reply)) return *fault;
    const auto bytes = std::get<std::span<const std::uint8_t>>(rest_of_reply(received, reply));
    Atr atr;
    const bool looks_like_atr = bytes.size() >= kMinAtrSize && bytes.size() <= kMaxAtrSize &&
                                (bytes[0] == kAtrDirect || bytes[0] == kAtrInverse);
    const std::span<const std::uint8_t> chosen = looks_like_atr ? bytes : std::span(kDefaultAtr);
    std::ranges::copy(chosen, atr.bytes.begin());
    atr.length = chosen.size();
    return atr;
}

}  // namespace ifd
