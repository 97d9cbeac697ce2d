/*
 * This file opens and closes the card library's serial port and explains why a port would not
 * open. open_port and close_port wrap the library calls in run_step, so each is reported as a step
 * and its frames are traced. COM numbers are turned into device paths in one way on Windows and in
 * another elsewhere. open_failure_for sorts a failed open by COM_Open's code and by whether the
 * port stayed open. port_open_failure_sentence turns that sort, and for plain failures
 * diagnose_device's findings, into one sentence with advice.
 */
#include "port_line.h"

#include <tarvex.h>

#include <orvel_common/baud_rates.h>
#include <orvel_common/device_names.h>

#include "device_diagnosis.h"

namespace orvel::tool {

namespace {

constexpr int kDataBits = 8;
constexpr char kNoParity = 'N';
constexpr char kOneStopBit = 1;

}  // namespace

bool is_supported_baud(long long baud) { return common::is_supported_baud(baud); }

std::string supported_bauds_text() {
    std::string text;
    // A separator goes before every rate but the first: rates 9600 and 19200 give "9600, 19200".
    for (int b : common::kBaudRates) text += (text.empty() ? "" : ", ") + std::to_string(b);
    return text;
}

StepResult open_port(const LineSettings& settings, FrameSource* frames) {
    return run_step(
        "open COM" + std::to_string(settings.port) + " at " + std::to_string(settings.baud) + " baud", "COM_Open",
        [&](std::vector<StepValue>&) {
            COM_Initialize(settings.port, settings.baud, kDataBits, kNoParity, kOneStopBit, settings.read_timeout_ms);
            return COM_Open(settings.port);
        },
        frames);
}

StepResult close_port(int port, FrameSource* frames) {
    return run_step(
        "close COM" + std::to_string(port), "COM_Close",
        [&](std::vector<StepValue>&) { return COM_Close(port) ? 1 : 0; }, frames);
}

// On Windows no port counts as mapped this way; elsewhere a port counts when common::mapped_device
// finds a device for it.
bool mapped_by_variable(int port) {
#ifdef _WIN32
    (void)port;
    return false;
#else
    return common::mapped_device(port).has_value();
#endif
}

std::string device_path_for(int port) {
#ifdef _WIN32
    return common::windows_device(port);
#else
    // The path is empty when no POSIX device is known for the port.
    return common::posix_device(port).value_or("");
#endif
}

// -1 is a refusal and -99 a port that is already open. For any other code, whether the port was
// left open decides between not_configured and not_opened.
OpenFailure open_failure_for(int code, bool left_open) {
    switch (code) {
        case -1: return OpenFailure::refused;
        case -99: return OpenFailure::already_open;
        default: return left_open ? OpenFailure::not_configured : OpenFailure::not_opened;
    }
}

std::string line_settings_text(const LineSettings& settings) {
    return std::to_string(settings.baud) + " baud, " + std::to_string(kDataBits) + " data bits, no parity, 1 stop bit";
}

std::string port_open_failure_sentence(const LineSettings& settings, OpenFailure failure) {
    const std::string port = std::to_string(settings.port);
    const std::string head = "--port " + port + ": COM" + port;
    // This example mapping is used both for a port that names no device and in the advice to
    // remap.
    const std::string mapping = common::port_variable(settings.port) + "=/dev/ttyUSB0";
#ifdef _WIN32
    const std::string remap = "; give --port the COM number Device Manager lists for the adapter.";
#else
    const std::string remap = "; point COM" + port + " at your device with " + mapping + ", for example.";
#endif
    const std::string vanished =
        "; if it is a USB adapter, check its cable and plug, look in `dmesg` for a "
        "disconnect, and run `orvel ports` for the name it has now.";
    const std::string device = device_path_for(settings.port);
    // A port with no device path gets this sentence, whatever kind of failure it was.
    if (device.empty()) {
        return head +
               " names no device on this system (COM1 is /dev/ttyS0, COM2 /dev/ttyS1, and so on); map it "
               "with " +
               mapping + ", for example.";
    }
    switch (failure) {
        case OpenFailure::refused:
            return head + " did not open: " + device + " refused the line settings " + line_settings_text(settings) +
                   "; try another --baud.";
        case OpenFailure::not_configured:
            return head + " did not open: " + device +
                   " opened, but would not take the serial library's configuration (event mask, queues, purge "
                   "or time-outs).";
        case OpenFailure::already_open: return head + " is already open in this program.";
        case OpenFailure::not_opened: break;
    }
    // Only a not_opened failure reaches this point; the device is examined to say what is wrong
    // with it.
    const Diagnosis diagnosis = diagnose_device(device);
    std::string sentence = head + " did not open: " + describe(diagnosis, device);
    // A device the user mapped by name that is gone now is most often an
    // adapter unplugged or renumbered: the mapping is made, the device is
    // what to look for.
    if (diagnosis.problem == DeviceProblem::missing && mapped_by_variable(settings.port)) {
        return sentence + vanished;
    }
    // The problems listed here add the advice to remap the port; any other problem ends the
    // sentence with a period.
    switch (diagnosis.problem) {
        // The wrong thing is mapped: say how to map the right one.
        case DeviceProblem::missing:
        case DeviceProblem::directory:
        case DeviceProblem::regular_file:
        case DeviceProblem::fifo:
        case DeviceProblem::socket:
        case DeviceProblem::block_device:
        case DeviceProblem::not_a_tty:
        case DeviceProblem::terminal:
        case DeviceProblem::no_hardware: return sentence + remap;
        default: return sentence + ".";
    }
}

}  // namespace orvel::tool
