// DEVICENAME parsing: the line (COM number or path) and its settings.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "device_name.h"

namespace {

using ifd::DeviceName;
using ifd::LineSettings;
using ifd::StopBits;

// The defaults (8 data bits, 'N', one stop bit, 500 ms) are what a name with only a baud parses
// to: "/dev/ttyS0:19200" must equal settings(19200).
LineSettings settings(int baud, int bits = 8, char parity = 'N', StopBits stop = StopBits::one, int timeout = 500) {
    return LineSettings{baud, bits, parity, stop, timeout};
}

// com() leaves the path empty and path() leaves the COM number empty; both keep
// default-constructed settings unless given some.
DeviceName com(int port, LineSettings s = {}) { return DeviceName{port, {}, s}; }
DeviceName path(std::string p, LineSettings s = {}) { return DeviceName{std::nullopt, std::move(p), s}; }

struct NameCase {
    const char* name;
    const char* text;
    // nullopt means the text must be rejected outright.
    std::optional<DeviceName> expected;
};

class DeviceNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(DeviceNameTest, Parses) {
    const NameCase& c = GetParam();
    // Relies on DeviceName comparing equal field by field, settings included.
    EXPECT_EQ(ifd::parse_device_name(c.text), c.expected);
}

// A by-path name with colons of its own; they must not be taken as the start of settings.
constexpr const char* kByPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";

// A path whose suffix does not parse keeps the whole text as its path, while a COM name with a bad
// suffix is rejected: "/dev/ttyS0:9601" stays a path, but "COM3:9601" gives nullopt. COM numbers
// run from 0 to 200 with no leading zero; timeouts go up to 60000 ms.
const NameCase kNameCases[] = {
    {"PathAtDefaults", "/dev/ttyS0", path("/dev/ttyS0")},
    {"PathWithBaud", "/dev/ttyS0:19200", path("/dev/ttyS0", settings(19200))},
    {"PathWithFormat", "/dev/ttyUSB0:9600-7E2", path("/dev/ttyUSB0", settings(9600, 7, 'E', StopBits::two))},
    {"LowercaseParity", "/dev/ttyUSB0:4800-8o1", path("/dev/ttyUSB0", settings(4800, 8, 'O'))},
    {"OneAndAHalfStopBits", "/dev/ttyS1:300-5M1.5", path("/dev/ttyS1", settings(300, 5, 'M', StopBits::one_and_half))},
    {"FormatAndTimeout", "/dev/ttyS0:256000-8N1-2000ms",
     path("/dev/ttyS0", settings(256000, 8, 'N', StopBits::one, 2000))},
    {"TimeoutWithoutFormat", "/dev/pts/4:115200-0ms", path("/dev/pts/4", settings(115200, 8, 'N', StopBits::one, 0))},
    {"LongestTimeout", "/dev/ttyS0:9600-60000ms", path("/dev/ttyS0", settings(9600, 8, 'N', StopBits::one, 60000))},
    {"ByIdPath", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0:38400",
     path("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", settings(38400))},
    // The colons of a by-path name are not settings.
    {"ByPathPath", kByPath, path(kByPath)},
    {"ByPathPathWithSettings", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0:57600-8E1",
     path(kByPath, settings(57600, 8, 'E'))},
    // A suffix that is no setting stays part of the path; opening it fails.
    {"UnknownBaudStaysInPath", "/dev/ttyS0:9601", path("/dev/ttyS0:9601")},
    {"FormatTwiceStaysInPath", "/dev/ttyS0:9600-8N1-8N1", path("/dev/ttyS0:9600-8N1-8N1")},
    {"FormatAfterTimeoutStaysInPath", "/dev/ttyS0:9600-500ms-8N1", path("/dev/ttyS0:9600-500ms-8N1")},
    {"TimeoutTooLongStaysInPath", "/dev/ttyS0:9600-60001ms", path("/dev/ttyS0:9600-60001ms")},
    {"NineDataBitsStayInPath", "/dev/ttyS0:9600-9N1", path("/dev/ttyS0:9600-9N1")},
    {"SpaceParityStaysInPath", "/dev/ttyS0:9600-8S1", path("/dev/ttyS0:9600-8S1")},
    {"ComNumberWithColon", "COM3:", com(3)},
    {"ComNumberWithSettings", "com12:38400-8N2", com(12, settings(38400, 8, 'N', StopBits::two))},
    {"ComNumberBare", "COM7", com(7)},
    {"ComZero", "COM0:", com(0)},
    {"ComHighest", "COM200:", com(200)},
    {"ComBeyondTable", "COM201:", std::nullopt},
    {"ComLeadingZero", "COM03:", std::nullopt},
    {"ComWithoutNumber", "COM:", std::nullopt},
    {"ComWithBadBaud", "COM3:9601", std::nullopt},
    {"RelativePath", "ttyS0:9600", std::nullopt},
    {"Empty", "", std::nullopt},
    {"RootOnly", "/", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(DeviceNames, DeviceNameTest, testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
