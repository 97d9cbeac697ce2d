/*
 * Checks the structure of an answer to reset and, when it is malformed, builds a minimal
 * replacement. lay_out walks T0 and the chain of TDi bytes to find where the interface bytes end,
 * how many historical bytes T0 announces and whether a protocol other than T=0 needs a TCK.
 * find_fault then tests the length and check byte against that layout, in a fixed order. check_atr
 * copies a sound ATR as it is; otherwise it records the fault and returns TS, a T0 with no
 * interface bytes and whatever historical bytes were found.
 */
#include "atr_structure.h"

#include <algorithm>
#include <bit>

namespace ifd {
namespace {

constexpr std::uint8_t kDirectConvention = 0x3B;
constexpr std::uint8_t kInverseConvention = 0x3F;
constexpr std::uint8_t kInterfaceBits = 0xF0;  // of T0 and TDi: TA TB TC TD present
constexpr std::uint8_t kTdPresent = 0x80;
constexpr std::uint8_t kLowNibble = 0x0F;  // of T0: K; of TDi: a protocol
constexpr std::size_t kT0Offset = 1;

// Where the parts of an ATR lie, as far as its bytes go.
struct Layout {
    std::size_t historical_begin = 0;  // after the interface bytes
    std::size_t historical_count = 0;  // K
    bool interface_complete = false;
    bool needs_check_byte = false;  // a protocol other than T=0 is offered
};

// Expects at least TS and T0, which check_atr ensures. Example: T0 0x95 announces TA1 and TD1
// (count 2) and K = 5; a TD1 of 0x81 announces only TD2 and offers T=1, so a TCK becomes required.
Layout lay_out(std::span<const std::uint8_t> atr) {
    Layout layout;
    layout.historical_count = atr[kT0Offset] & kLowNibble;
    std::size_t at = kT0Offset + 1;
    std::uint8_t announcing = atr[kT0Offset];  // T0, then each TDi
    while (true) {
        const auto count = static_cast<std::size_t>(std::popcount(static_cast<unsigned>(announcing & kInterfaceBits)));
        // Cannot wrap: at starts at 2, no more than the size, and only grows by a count that fits.
        if (atr.size() - at < count) return layout;  // interface bytes cut short
        at += count;
        if ((announcing & kTdPresent) == 0) break;
        // The presence bits run TA, TB, TC, TD, so a set TD bit makes TD the last byte counted.
        announcing = atr[at - 1];  // TD is the last of the bytes it was announced with
        if ((announcing & kLowNibble) != 0) layout.needs_check_byte = true;
    }
    layout.historical_begin = at;
    layout.interface_complete = true;
    return layout;
}

std::optional<AtrFault> find_fault(std::span<const std::uint8_t> atr, const Layout& layout) {
    if (!layout.interface_complete) return AtrFault::interface_bytes_cut;
    const std::size_t end_of_historical = layout.historical_begin + layout.historical_count;
    if (atr.size() < end_of_historical) return AtrFault::historical_bytes_cut;
    std::size_t end = end_of_historical;
    if (layout.needs_check_byte) {
        if (atr.size() == end_of_historical) return AtrFault::check_byte_missing;
        ++end;
        std::uint8_t sum = 0;
        // The XOR runs from T0 through TCK, leaving out TS, and must come to zero.
        for (const std::uint8_t b : atr.subspan(kT0Offset, end - kT0Offset)) sum ^= b;
        if (sum != 0) return AtrFault::check_byte_wrong;
    }
    if (atr.size() > end) return AtrFault::bytes_after_the_end;
    // Tested after the trailing-bytes check, so an ATR with extra bytes reports
    // bytes_after_the_end first.
    if (atr.size() > kMaxAtrSize) return AtrFault::too_long;
    return std::nullopt;
}

}  // namespace

std::string_view describe(AtrFault fault) {
    switch (fault) {
        case AtrFault::missing: return "no ATR";
        case AtrFault::initial_character: return "TS is neither 3B nor 3F";
        case AtrFault::format_byte_missing: return "T0 missing";
        case AtrFault::interface_bytes_cut: return "interface bytes announced by T0 or a TDi are missing";
        case AtrFault::historical_bytes_cut: return "fewer historical bytes than T0 announces";
        case AtrFault::check_byte_missing: return "TCK missing, though a protocol other than T=0 is offered";
        case AtrFault::check_byte_wrong: return "TCK does not match";
        case AtrFault::bytes_after_the_end: return "bytes after the end of the ATR";
        case AtrFault::too_long: return "longer than 33 bytes";
    }
    // Reached only by a value outside the named faults.
    return "malformed";
}

CheckedAtr check_atr(std::span<const std::uint8_t> given) {
    CheckedAtr checked;
    std::span<const std::uint8_t> historical;
    if (given.empty()) {
        checked.fault = AtrFault::missing;
    } else if (given[0] != kDirectConvention && given[0] != kInverseConvention) {
        checked.fault = AtrFault::initial_character;
    } else if (given.size() == 1) {
        checked.fault = AtrFault::format_byte_missing;
    } else {
        const Layout layout = lay_out(given);
        checked.fault = find_fault(given, layout);
        if (!checked.fault) {
            // find_fault has already held the size within kMaxAtrSize.
            std::ranges::copy(given, checked.atr.bytes.begin());
            checked.atr.length = given.size();
            return checked;
        }
        // Historical bytes are kept only when their start is known, and no more than are present:
        // K = 5 with 3 bytes left keeps 3.
        if (layout.interface_complete) {
            const std::size_t present = given.size() - layout.historical_begin;
            historical = given.subspan(layout.historical_begin, std::min(layout.historical_count, present));
        }
    }
    // TS, T0 = K with no interface bytes, the historical bytes.
    const bool keeps_convention = !given.empty() && given[0] == kInverseConvention;
    // Keeps 3F only when the given TS was 3F, so a bad TS becomes 3B; with 3 historical bytes the
    // result is 3B 03 h1 h2 h3, needing no TCK.
    auto out = checked.atr.bytes.begin();
    *out++ = keeps_convention ? kInverseConvention : kDirectConvention;
    *out++ = static_cast<std::uint8_t>(historical.size());
    out = std::ranges::copy(historical, out).out;
    checked.atr.length = static_cast<std::size_t>(out - checked.atr.bytes.begin());
    return checked;
}

}  // namespace ifd
