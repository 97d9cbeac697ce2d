// The IFD handler entry points: pcscd's calls mapped onto the channel of
// each LUN. Pointers and lengths are checked here; nothing is written
// beyond the lengths the caller gives.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "channel_table.h"
#include "device_name.h"
#include "ifd_api.h"
#include "reader_blocks.h"

namespace ifd {
namespace {

constexpr UCHAR kSlotCount = 1;
constexpr UCHAR kThreadSafe = 1;      // readers on different lines run side by side
constexpr UCHAR kSlotThreadSafe = 0;  // one slot: nothing to run side by side
constexpr DWORD kIoProtocolT0 = 0;    // SCARD_IO_HEADER counts T=0 as 0

// Writes value to the caller's buffer of *length bytes.
RESPONSECODE give(std::span<const UCHAR> value, PDWORD length, PUCHAR out) {
    if (*length < value.size()) {
        *length = 0;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    std::ranges::copy(value, out);
    *length = static_cast<DWORD>(value.size());
    return IFD_SUCCESS;
}

RESPONSECODE give_byte(UCHAR value, PDWORD length, PUCHAR out) { return give(std::span(&value, 1), length, out); }

// The ATR as the caller's Atr and AtrLength take it: at most *length bytes.
// Without a buffer the power-up still counts; the ATR stays available
// through IFDHGetCapabilities.
RESPONSECODE hand_atr(const Atr& atr, PUCHAR out, PDWORD length) {
    if (out == nullptr) {
        *length = 0;
        return IFD_SUCCESS;
    }
    return give(atr.view(), length, out);
}

}  // namespace
}  // namespace ifd

using ifd::channels;
using ifd::ReaderChannel;

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    if (DeviceName == nullptr) return IFD_COMMUNICATION_ERROR;
    const auto name = ifd::parse_device_name(DeviceName);
    if (!name) return IFD_COMMUNICATION_ERROR;
    return channels().create(Lun, *name);
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    // CHANNELID n is COMn, at the default settings.
    if (Channel > static_cast<DWORD>(ifd::kMaxComPort)) return IFD_COMMUNICATION_ERROR;
    return channels().create(Lun, ifd::DeviceName{static_cast<int>(Channel), {}, {}});
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) { return channels().close(Lun); }

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    if (Length == nullptr || Value == nullptr) return IFD_COMMUNICATION_ERROR;
    return channels().with_channel(Lun, [&](ReaderChannel& channel) -> RESPONSECODE {
        switch (Tag) {
            case TAG_IFD_ATR:
            case SCARD_ATTR_ATR_STRING: return ifd::give(channel.atr().view(), Length, Value);
            case SCARD_ATTR_CURRENT_PROTOCOL_TYPE: {
                // T=0 while the card is powered; none before.
                const DWORD protocol = channel.atr().length > 0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_UNDEFINED;
                std::array<UCHAR, sizeof protocol> bytes{};
                std::memcpy(bytes.data(), &protocol, sizeof protocol);
                return ifd::give(bytes, Length, Value);
            }
            case TAG_IFD_SLOTS_NUMBER: return ifd::give_byte(ifd::kSlotCount, Length, Value);
            case TAG_IFD_SIMULTANEOUS_ACCESS:
                return ifd::give_byte(static_cast<UCHAR>(ifd::kMaxChannels), Length, Value);
            case TAG_IFD_THREAD_SAFE: return ifd::give_byte(ifd::kThreadSafe, Length, Value);
            case TAG_IFD_SLOT_THREAD_SAFE: return ifd::give_byte(ifd::kSlotThreadSafe, Length, Value);
            default: return IFD_ERROR_TAG;
        }
    });
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_ERROR_TAG; }

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR, UCHAR, UCHAR) {
    return channels().with_channel(Lun, [&](ReaderChannel&) -> RESPONSECODE {
        if (Protocol != SCARD_PROTOCOL_T0) return IFD_PROTOCOL_NOT_SUPPORTED;
        // The reader keeps the card's default rates: there is nothing to
        // negotiate.
        return Flags == 0 ? IFD_SUCCESS : IFD_NOT_SUPPORTED;
    });
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    const DWORD capacity = AtrLength ? *AtrLength : 0;
    if (AtrLength) *AtrLength = 0;
    return channels().with_channel(Lun, [&](ReaderChannel& channel) -> RESPONSECODE {
        switch (Action) {
            case IFD_POWER_UP:
            case IFD_RESET: {
                // A power-up of a powered card resets it.
                ifd::Atr atr;
                const RESPONSECODE rc = channel.power_up(atr);
                if (rc != IFD_SUCCESS || AtrLength == nullptr) return rc;
                *AtrLength = capacity;
                return ifd::hand_atr(atr, Atr, AtrLength);
            }
            case IFD_POWER_DOWN:
                if (Atr != nullptr) std::memset(Atr, 0, std::min<DWORD>(capacity, MAX_ATR_SIZE));
                return channel.power_down();
            default: return IFD_NOT_SUPPORTED;
        }
    });
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    if (RxLength == nullptr) return IFD_COMMUNICATION_ERROR;
    const DWORD capacity = *RxLength;
    *RxLength = 0;
    if ((TxBuffer == nullptr && TxLength > 0) || (RxBuffer == nullptr && capacity > 0)) {
        return IFD_COMMUNICATION_ERROR;
    }
    if (SendPci.Protocol != ifd::kIoProtocolT0) return IFD_PROTOCOL_NOT_SUPPORTED;
    return channels().with_channel(Lun, [&](ReaderChannel& channel) -> RESPONSECODE {
        std::size_t received = 0;
        const RESPONSECODE rc = channel.transmit(std::span<const std::uint8_t>(TxBuffer, TxLength),
                                                 std::span<std::uint8_t>(RxBuffer, capacity), received);
        *RxLength = static_cast<DWORD>(received);
        if (rc == IFD_SUCCESS && RecvPci != nullptr) RecvPci->Protocol = ifd::kIoProtocolT0;
        return rc;
    });
}

RESPONSECODE IFDHControl(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD pdwBytesReturned) {
    // The reader has no commands of its own for applications.
    if (pdwBytesReturned != nullptr) *pdwBytesReturned = 0;
    return IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    return channels().with_channel(Lun, [](ReaderChannel& channel) { return channel.presence(); });
}
