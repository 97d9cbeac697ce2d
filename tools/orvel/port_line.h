// Opening and closing the serial port through the serial line library, and
// the one-sentence explanation of a port that will not open.
#pragma once

#include <string>

#include "step_report.h"
#include "step_runner.h"

namespace orvel::tool {

struct LineSettings {
    int port = 1;
    int baud = 9600;
    int read_timeout_ms = 500;
};

// The baud rates the serial library applies; any other falls back to 9600
// there, so the tool refuses them instead.
bool is_supported_baud(long long baud);
std::string supported_bauds_text();

// COM_Initialize (8 data bits, no parity, one stop bit) and COM_Open.
StepResult open_port(const LineSettings& settings, FrameSource* frames);
StepResult close_port(int port, FrameSource* frames);

// The device that port number n names on this system: TARVEX_COM<n> when it
// is set, otherwise the serial library's default for COMn.
std::string device_path_for(int port);

// True when TARVEX_COM<n> names the device (set and not empty).
bool mapped_by_variable(int port);

// How a failed COM_Open ended, for the sentence that explains it.
enum class OpenFailure {
    not_opened,      // 0: the device did not open (the tool looks at it to say why)
    not_configured,  // 0: it opened, but a configuration call failed
    refused,         // -1: the device refused the line settings
    already_open,    // -99
};
OpenFailure open_failure_for(int code, bool left_open);

// One sentence that says why COMn did not open: "--port 3: COM3 did not
// open: /dev/ttyS2 does not exist; point COM3 at your device with
// TARVEX_COM3=/dev/ttyUSB0, for example." For a device that did not open,
// the tool retraces the serial library's open to find out why.
std::string port_open_failure_sentence(const LineSettings& settings, OpenFailure failure);

// "9600 baud, 8 data bits, no parity, 1 stop bit": what COM_Open applies.
std::string line_settings_text(const LineSettings& settings);

}  // namespace orvel::tool
