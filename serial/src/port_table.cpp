// Port table and the functions that store and read a row's settings.
#include "port_table.h"

#include <mutex>

#include "tarvex.h"

namespace tarvex {
namespace {

// DebugSetting turns the flag on only for exactly this value; any other, 0, 2 or -1 alike, turns
// it off.
constexpr int kDebugOn = 1;

}  // namespace

constinit std::array<PortRow, kPortCount> port_table{};

// Reads `opened` and `handle` without the row's lock; a number outside 0..200 has no row and gets
// nullptr, as a closed port does.
os::Handle open_handle(int port) {
    const PortRow* row = find_row(port);
    return (row && row->opened.load()) ? row->handle.load() : nullptr;
}

void store_settings(PortRow& row, int baud, int data_bits, char parity, char stop_bits, int read_timeout_ms) {
    row.baud_rate = baud;
    row.data_bits = data_bits;
    row.parity = parity;
    row.stop_bits = stop_bits;
    row.read_timeout_ms = read_timeout_ms;
}

}  // namespace tarvex

extern "C" {

// The settings are stored under the row's lock whether or not the port is open, and reach the
// device only at the next line configuration; the debug flag is turned off as well.
void COM_Initialize(int port, int baud, int dataBits, char parity, char stopBits, int readTimeoutMs) {
    tarvex::PortRow* row = tarvex::find_row(port);
    if (!row) return;
    std::lock_guard lock(row->lock);
    tarvex::store_settings(*row, baud, dataBits, parity, stopBits, readTimeoutMs);
    row->debug = false;
}

void DCB_Clear(int port) {
    tarvex::PortRow* row = tarvex::find_row(port);
    if (!row) return;
    // The default line state is built before the lock is taken, so the lock covers only the copy
    // into the row.
    constexpr tarvex::os::Dword kDcbLength = sizeof(tarvex::os::Dcb);
    constexpr tarvex::os::Dword kDefaultBaud = 9600;
    constexpr tarvex::os::Byte kDefaultByteSize = 8;
    tarvex::os::Dcb dcb{};  // every flag bit, reserved word, limit and character 0
    dcb.DCBlength = kDcbLength;
    dcb.BaudRate = kDefaultBaud;
    dcb.ByteSize = kDefaultByteSize;
    dcb.Parity = tarvex::os::kNoParity;
    dcb.StopBits = tarvex::os::kOneStopBit;
    std::lock_guard lock(row->lock);
    row->line_state = dcb;
}

// No lock: `debug` is atomic, and an unknown port number does nothing.
void DebugSetting(int port, int value) {
    tarvex::PortRow* row = tarvex::find_row(port);
    if (row) row->debug = (value == tarvex::kDebugOn);
}

bool Get_DebugFlag(int port) {
    const tarvex::PortRow* row = tarvex::find_row(port);
    return row && row->debug.load();
}

bool IsOpened(int port) {
    const tarvex::PortRow* row = tarvex::find_row(port);
    return row && row->opened.load();
}

// nullptr for a closed or unknown port; otherwise the platform's own handle, as os::SystemHandle
// gives it.
void* GetCommHandle(int port) {
    const tarvex::os::Handle h = tarvex::open_handle(port);
    return h ? tarvex::os::SystemHandle(h) : nullptr;
}

}  // extern "C"
