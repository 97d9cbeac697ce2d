// The reader.conf.d DEVICENAME of a reader: which line, and its settings.
//
//   DEVICENAME  <line>[:[<baud>[-<format>][-<timeout>ms]]]
//
//   <line>     COMn (n from 0 to 200, the serial library's port number) or
//              an absolute device path (/dev/ttyS0, /dev/serial/by-id/...)
//   <baud>     one of the serial library's rates, 110 to 256000
//              (orvel_common/baud_rates.h)             (default 9600)
//   <format>   data bits 5-8, parity N E O M, stop bits 1 1.5 2
//                                                      (default 8N1)
//   <timeout>  the read time-out constant T, 0 to 60000 (default 500): a
//              one-byte read waits at most 500 + T ms
//
// pcscd's configuration reader takes only letters, digits and / \ - . _ @ :
// in a value, so the fields are joined with '-', not ','. It also takes a
// value without ':' for a file that must exist, so a COM number is written
// with a ':' (COM3: or COM3:9600). The settings are
// whatever follows the last ':' when it parses as settings; otherwise the
// whole text is the path, so paths that contain ':' themselves
// (/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0) still work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <orvel_common/device_names.h>

namespace ifd {

enum class StopBits { one, one_and_half, two };

struct LineSettings {
    int baud = 9600;
    int data_bits = 8;
    char parity = 'N';  // 'N', 'E', 'O' or 'M'
    StopBits stop_bits = StopBits::one;
    int read_timeout_ms = 500;

    bool operator==(const LineSettings&) const = default;
};

struct DeviceName {
    // A COM number names a port of the serial library directly; a path gets
    // a port number of the driver's choosing, mapped with TARVEX_COM<n>.
    std::optional<int> com_port;
    std::string path;  // empty for a COM number
    LineSettings settings;

    bool operator==(const DeviceName&) const = default;
};

inline constexpr int kMaxComPort = orvel::common::kMaxPort;
inline constexpr int kMaxReadTimeoutMs = 60000;

// The device name parsed, or nothing for a name that is neither a COM
// number nor an absolute path, or whose settings do not parse.
std::optional<DeviceName> parse_device_name(std::string_view text);

// The stop-bits code that COM_Initialize takes.
char stop_bits_code(StopBits stop_bits);

}  // namespace ifd
