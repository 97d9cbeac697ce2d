// One process at a time per COM port. Windows' own serial drivers refuse a
// second CreateFile with share mode 0, but not every driver (nor Wine) does;
// a named kernel object per COM number, held while the port is open, makes
// the rule hold wherever the library runs.
#pragma once

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tarvex::os::win32 {

// The claim for the device at path, when path names a COM port
// ("\\?\COMn", "\\.\COMn" or "COMn", any case): a handle to the object
// "Local\Tarvex.COMn". nullptr with ERROR_ACCESS_DENIED set when another
// holder has it; nullptr without error for a path that is no COM port.
HANDLE claim_port(const char* path, bool& refused);

// Ties a claim to the device handle it guards; released by release_claim.
void keep_claim(HANDLE device, HANDLE claim);

// Releases the claim tied to device, if any. Called when device is closed.
void release_claim(HANDLE device);

}  // namespace tarvex::os::win32
