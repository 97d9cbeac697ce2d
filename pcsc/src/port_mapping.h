// Port numbers for the driver's lines. A COM number is used as it is; a
// device path gets a free port number n of the serial library, and
// TARVEX_COM<n> is set to the path in this process before each open (pcscd
// is one process hosting every reader the driver serves). The environment
// is read and written only under one lock, which every open here takes.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "device_name.h"

namespace ifd {

// The highest port number that is not in `taken`, not open and not mapped
// by TARVEX_COM<n> in the environment already; nothing when none is left.
// Counting down from 200 keeps clear of the low COM numbers people use.
std::optional<int> free_port(std::span<const int> taken);

// Maps the port to device_path (when not empty), stores the settings and
// opens it: COM_Open's result.
int open_port(int port, const std::string& device_path, const LineSettings& settings);

// Removes the mapping that open_port made.
void unmap_port(int port, const std::string& device_path);

}  // namespace ifd
