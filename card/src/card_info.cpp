// Card information and file selection: commands that need no keys.
#include <cstdint>

#include <orvel_common/card_info_lengths.h>

#include "card_protocol.h"
#include "command_shapes.h"
#include "orvel.h"

namespace orvel {
namespace {

using namespace protocol;

// SET STATUS always sends exactly these eight bytes from data as its data field, whatever p3 says.
// P1 and P2 are fixed at 0xFF, and p3 goes out unchanged as Lc.
constexpr std::uint8_t kSetStatusP1 = 0xFF;
constexpr std::uint8_t kSetStatusP2 = 0xFF;
constexpr std::size_t kSetStatusDataLength = 8;

}  // namespace
}  // namespace orvel

using namespace orvel;
using namespace orvel::protocol;

// The number of bytes copied back depends only on P2, through info_length(p2). out receives that
// many bytes and a 0x00, and only on result 0. The card is never powered off.
int OrvelGetInfo(int port, unsigned char cla, unsigned char p1, unsigned char p2, unsigned char *out) {
    return read_exchange(port, cla, kInsGetInfo, p1, p2, orvel::common::info_length(p2), out);
}

// The file id goes out high byte first, so 0x3F00 is sent as 3F 00. The GET RESPONSE answer lands
// in reply, which is then dropped. Results 0-4.
int OrvelSelFil(int port, unsigned char p1, unsigned char p2, unsigned char p3, unsigned short fileId) {
    const auto file = word_bytes(fileId);
    ReplyBuffer reply{};
    const Command cmd{.cla = kClaIso, .ins = kInsSelectFile, .p1 = p1, .p2 = p2, .p3 = p3, .data = file};
    return exchange_with_follow_up(port, cmd, PowerOffOnFailure::no, reply);
}

int OrvelSetStatus(int port, unsigned char p3, const unsigned char *data) {
    // A null data pointer is refused with 1 before anything is sent, and the card stays powered.
    if (!data) return refuse_unsendable(port, PowerOffOnFailure::no);
    ReplyBuffer reply{};
    const Command cmd{.cla = kClaProprietary,
                      .ins = kInsSetStatus,
                      .p1 = kSetStatusP1,
                      .p2 = kSetStatusP2,
                      .p3 = p3,
                      .data = {data, kSetStatusDataLength}};
    return exchange_with_follow_up(port, cmd, PowerOffOnFailure::no, reply);
}

int OrvelSwrPrt(int port, unsigned char p1, unsigned char p2) {
    ReplyBuffer reply{};
    // No data field, so LN defaults to 6.
    const Command cmd{.cla = kClaProprietary, .ins = kInsSetProtection, .p1 = p1, .p2 = p2, .p3 = 0x00};
    return exchange_with_follow_up(port, cmd, PowerOffOnFailure::no, reply);
}
