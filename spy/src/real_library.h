// The real serial library the spy forwards to, found once, on the first call.
#pragma once

#include <string>

namespace tarvex_spy {

// The symbol `name` of the real library; aborts with a message when the real
// library cannot be found, since no call could then be answered.
void* real_symbol(const char* name);

// The real library's path, for the session record.
const std::string& real_path();

}  // namespace tarvex_spy
