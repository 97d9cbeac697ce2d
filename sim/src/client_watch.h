// Who has the slave side open: the simulator holds a slave descriptor of its
// own, so neither a client closing the port nor one that dies is seen on the
// master. inotify reports every open and close of the slave device,
// whoever makes it and however the process ends, so the simulator can tell
// when the last client is gone and clean up after it.
#pragma once

#include <string>

namespace sim {

class ClientWatch {
public:
    explicit ClientWatch(const std::string& slave_path);  // throws std::runtime_error
    ~ClientWatch();
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    int fd() const { return fd_; }  // readable when opens or closes are pending; non-blocking

    // Takes the pending opens and closes. True when the count of clients
    // fell to zero on one of them, even if another client opened after it.
    bool take_events();
    int clients() const { return clients_; }

private:
    int fd_ = -1;
    int clients_ = 0;
};

}  // namespace sim
