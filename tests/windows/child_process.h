// Runs this test program once more, as a second process, for the tests that
// need two clients of one port.
#pragma once

namespace line_scenarios {

// Runs this program with --gtest_filter=filter and the environment variable
// name set to value (on top of this process's environment); its exit
// status, or -1 when it could not be started.
int run_this_program(const char* filter, const char* name, const char* value);

}  // namespace line_scenarios
