#include "channel_table.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "port_mapping.h"

namespace ifd {

ChannelTable::Entry* ChannelTable::find(DWORD lun) {
    const auto it = std::ranges::find_if(entries_, [lun](const Entry& e) { return e.channel && e.lun == lun; });
    return it == entries_.end() ? nullptr : &*it;
}

RESPONSECODE ChannelTable::create(DWORD lun, const DeviceName& name) {
    std::lock_guard lock(mutex_);
    if (find(lun) != nullptr) return IFD_COMMUNICATION_ERROR;
    const auto slot = std::ranges::find_if(entries_, [](const Entry& e) { return !e.channel; });
    if (slot == entries_.end()) return IFD_COMMUNICATION_ERROR;
    std::vector<int> taken;
    for (const Entry& e : entries_) {
        if (e.channel) taken.push_back(e.channel->port());
    }
    std::optional<int> port = name.com_port;
    if (port && std::ranges::find(taken, *port) != taken.end()) return IFD_COMMUNICATION_ERROR;
    if (!port) port = free_port(taken);
    if (!port) return IFD_COMMUNICATION_ERROR;
    auto channel = std::make_shared<ReaderChannel>(*port, name.path, name.settings);
    if (channel->open() != IFD_SUCCESS) return IFD_COMMUNICATION_ERROR;
    *slot = Entry{lun, std::make_shared<std::mutex>(), std::move(channel)};
    return IFD_SUCCESS;
}

RESPONSECODE ChannelTable::close(DWORD lun) {
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        Entry* found = find(lun);
        if (found == nullptr) return IFD_COMMUNICATION_ERROR;
        entry = std::exchange(*found, Entry{});
    }
    // A call still running on it finishes first; the channel closes its
    // line when the last holder lets go.
    std::lock_guard channel_lock(*entry.lock);
    entry.channel.reset();
    return IFD_SUCCESS;
}

RESPONSECODE ChannelTable::with_channel(DWORD lun, const std::function<RESPONSECODE(ReaderChannel&)>& f) {
    std::shared_ptr<std::mutex> channel_mutex;
    std::shared_ptr<ReaderChannel> channel;
    {
        std::lock_guard lock(mutex_);
        Entry* found = find(lun);
        if (found == nullptr) return IFD_COMMUNICATION_ERROR;
        channel_mutex = found->lock;
        channel = found->channel;
    }
    std::lock_guard channel_lock(*channel_mutex);
    return f(*channel);
}

ChannelTable& channels() {
    // Never destroyed: at exit the serial library's own tables may already
    // be gone, and closing a line then would reach into them. pcscd closes
    // every channel before it unloads the driver; the system closes what an
    // exiting process left open.
    union Immortal {
        ChannelTable table;
        Immortal() : table() {}
        ~Immortal() {}
    };
    static Immortal holder;
    return holder.table;
}

}  // namespace ifd
