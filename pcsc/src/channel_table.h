// The driver's readers by LUN. pcscd may host several readers through one
// copy of the driver, each with its own LUN (0xXXXXYYYY: reader XXXX, slot
// YYYY; ours have one slot). Each reader's calls run under its own lock;
// different readers run side by side on different ports.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "device_name.h"
#include "ifd_api.h"
#include "reader_channel.h"

namespace ifd {

// pcscd's own limit of readers.
inline constexpr std::size_t kMaxChannels = 16;

class ChannelTable {
public:
    // Opens the line named by `name` for `lun`. IFD_COMMUNICATION_ERROR when
    // the LUN is in use, the table is full, the COM number is another
    // reader's, no port number is left or the line does not open.
    RESPONSECODE create(DWORD lun, const DeviceName& name);
    // Powers the card down, closes the line and forgets the LUN.
    RESPONSECODE close(DWORD lun);
    // Runs f on the LUN's channel under its lock; IFD_COMMUNICATION_ERROR
    // for an unknown LUN.
    RESPONSECODE with_channel(DWORD lun, const std::function<RESPONSECODE(ReaderChannel&)>& f);

private:
    struct Entry {
        DWORD lun = 0;
        std::shared_ptr<std::mutex> lock;  // held by callers beyond the table's lock
        std::shared_ptr<ReaderChannel> channel;
    };
    Entry* find(DWORD lun);

    std::mutex mutex_;
    std::array<Entry, kMaxChannels> entries_{};
};

ChannelTable& channels();

}  // namespace ifd
