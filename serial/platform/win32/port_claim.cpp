// Named-object claims on COM ports, and the table tying each to its device.
#include "port_claim.h"

#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <orvel_common/device_names.h>

namespace tarvex::os::win32 {
namespace {

// Ties a device's system handle to the named object claiming its port; release_claim finds the
// pair by the device handle.
struct Claim {
    HANDLE device;
    HANDLE object;
};

std::mutex& table_lock() {
    static std::mutex lock;
    return lock;
}

std::vector<Claim>& table() {
    static std::vector<Claim> claims;
    return claims;
}

// Only the text is upper-cased, so the prefix must be given in upper case, as "COM" is.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// "COM" and the port number without leading zeros, or empty.
std::string port_name(std::string_view path) {
    // At most one of the two prefixes is stripped, and only the first match.
    for (std::string_view prefix : {"\\\\?\\", "\\\\.\\"}) {
        if (path.substr(0, prefix.size()) == prefix) {
            path.remove_prefix(prefix.size());
            break;
        }
    }
    if (!starts_with_nocase(path, "COM")) return {};
    path.remove_prefix(3);
    // Nine digits at most keeps the number within an unsigned value (999999999 < 2^32).
    // Re-printing drops leading zeros, so "com007" and "COM7" both give "COM7" and share one
    // claim.
    if (path.empty() || path.size() > 9) return {};
    unsigned number = 0;
    for (char c : path) {
        if (c < '0' || c > '9') return {};
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return "COM" + std::to_string(number);
}

}  // namespace

HANDLE claim_port(const char* path, bool& refused) {
    refused = false;
    const std::string name = path != nullptr ? port_name(path) : std::string{};
    if (name.empty()) return nullptr;
    const std::string object_name = std::string(orvel::common::kWindowsClaimPrefix) + name;
    // When the name already exists, CreateMutexA still hands back a handle to that object and sets
    // ERROR_ALREADY_EXISTS; that handle is closed so the claim stays with its first holder.
    HANDLE object = ::CreateMutexA(nullptr, FALSE, object_name.c_str());
    if (object == nullptr) return nullptr;  // no claim possible: the driver's rule alone applies
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(object);
        refused = true;
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

void keep_claim(HANDLE device, HANDLE claim) {
    std::lock_guard lock(table_lock());
    table().push_back({device, claim});
}

// Removes only the first entry for this device. The object is closed after the lock is left, so no
// system call runs under it.
void release_claim(HANDLE device) {
    HANDLE object = nullptr;
    {
        std::lock_guard lock(table_lock());
        auto& claims = table();
        for (auto it = claims.begin(); it != claims.end(); ++it) {
            if (it->device == device) {
                object = it->object;
                claims.erase(it);
                break;
            }
        }
    }
    if (object != nullptr) ::CloseHandle(object);
}

}  // namespace tarvex::os::win32
