// Why a COM port would not open, on Windows: the tool opens it as the serial
// library does and reads the system's error, and looks for the claim the
// library holds on a port another process has open.
#include "device_diagnosis.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <orvel_common/device_names.h>

namespace orvel::tool {
namespace {

Diagnosis found(DeviceProblem problem, std::string error = {}) {
    Diagnosis d;
    d.problem = problem;
    d.error = std::move(error);
    return d;
}

// Fetches the system's message into a fixed buffer and trims trailing newlines, carriage returns
// and periods; when FormatMessageA returns no characters, the text falls back to "error" and the
// number.
std::string system_text(DWORD error) {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                   sizeof text, nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    return out.empty() ? "error " + std::to_string(error) : out;
}

// "COM3" from "\\?\COM3".
std::string port_name(const std::string& path) {
    const auto at = path.rfind('\\');
    return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

Diagnosis diagnose_device(const std::string& path) {
    // The mutex named from the claim prefix and the port name is looked for first; it is opened
    // only to learn that it exists and closed at once, so this busy comes with no holders.
    const std::string claim = std::string(common::kWindowsClaimPrefix) + port_name(path);
    if (HANDLE held = OpenMutexA(SYNCHRONIZE, FALSE, claim.c_str())) {
        CloseHandle(held);
        return found(DeviceProblem::busy);
    }
    // Share mode 0 asks for exclusive access, so a port another program has open fails here.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        switch (error) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND: return found(DeviceProblem::missing);
            case ERROR_ACCESS_DENIED:
            // Both errors are read as another program holding the port.
            case ERROR_SHARING_VIOLATION: return found(DeviceProblem::busy);
            case ERROR_NOT_READY:
            case ERROR_GEN_FAILURE:
            case ERROR_DEVICE_NOT_CONNECTED: return found(DeviceProblem::no_hardware);
            default: return found(DeviceProblem::other, system_text(error));
        }
    }
    // The handle is closed straight away; a port that opens is reported as none.
    CloseHandle(h);
    return found(DeviceProblem::none);
}

// Only the problems this diagnose_device produces get their own wording; any other value falls to
// the default sentence.
std::string describe(const Diagnosis& d, const std::string& path) {
    const std::string port = port_name(path);
    switch (d.problem) {
        case DeviceProblem::none:
            return port + " opens now: it was in use a moment ago, or its driver refused the settings; try again";
        case DeviceProblem::missing:
            return port + " does not exist on this machine (Device Manager lists the COM ports)";
        case DeviceProblem::busy: return port + " is in use by another program";
        case DeviceProblem::no_hardware: return port + " has no device behind it (the adapter may be unplugged)";
        case DeviceProblem::other: return port + " did not open: " + d.error;
        default: return port + " is no serial port";
    }
}

}  // namespace orvel::tool
