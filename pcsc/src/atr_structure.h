// The ATR's structure as ISO 7816-3 lays it out, and the ATR clients get:
// the reader's own when it is well formed, otherwise one that is, built
// from what can be kept of it.
//
//   TS  T0  {TAi TBi TCi TDi}  historical bytes  [TCK]
//
// TS is 3B (direct) or 3F (inverse convention). T0's high four bits announce
// TA1 TB1 TC1 TD1, its low four the number K of historical bytes; each TDi
// announces TA(i+1) .. TD(i+1) the same way and names a protocol in its low
// four bits. TCK follows the historical bytes when a protocol other than T=0
// is offered (T=15 included), and the XOR of T0 .. TCK is then 0. Nothing
// follows, and the whole ATR is at most 33 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ifd {

inline constexpr std::size_t kMaxAtrSize = 33;

struct Atr {
    std::array<std::uint8_t, kMaxAtrSize> bytes{};
    std::size_t length = 0;
    std::span<const std::uint8_t> view() const { return std::span(bytes).first(length); }
};

// What makes an ATR malformed; the first fault found, reading from TS on.
enum class AtrFault {
    missing,               // no bytes at all
    initial_character,     // TS is neither 3B nor 3F
    format_byte_missing,   // TS alone
    interface_bytes_cut,   // T0 or a TDi announces interface bytes that are not there
    historical_bytes_cut,  // fewer historical bytes than T0 announces
    check_byte_missing,    // a protocol other than T=0 is offered and TCK is not there
    check_byte_wrong,      // the XOR of T0 .. TCK is not 0
    bytes_after_the_end,   // bytes follow the last historical byte (or TCK)
    too_long,              // well laid out, but longer than 33 bytes
};

std::string_view describe(AtrFault fault);

struct CheckedAtr {
    Atr atr;                        // what clients get
    std::optional<AtrFault> fault;  // set when the reader's ATR was malformed
};

// The reader's ATR as it is when well formed. Otherwise TS (3B when the
// reader's is neither 3B nor 3F), T0 with no interface bytes, and the
// historical bytes that are there once the interface bytes are complete (up
// to the number T0 announces): the ATR of a card that offers T=0 at the
// default rates, which is what the driver does. An ATR whose interface bytes
// are cut short keeps none: `3B 10` and `3B 8F 80` become `3B 00`.
CheckedAtr check_atr(std::span<const std::uint8_t> given);

}  // namespace ifd
