// The port-number-to-device rule on POSIX systems, where the environment
// variable TARVEX_COM<n> can move a port to any device.
#include <orvel_common/device_names.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

namespace common = orvel::common;

// Sets TARVEX_COM<port> to value, or removes it when value is null, for the life of one test; the
// destructor always removes it, so a value present before the test is not restored. Copying is
// deleted so the variable is unset only once.
class Environment {
public:
    Environment(int port, const char* value) : name_(common::port_variable(port)) {
        if (value) {
            setenv(name_.c_str(), value, 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ~Environment() { unsetenv(name_.c_str()); }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    std::string name_;
};

struct DeviceCase {
    const char* name;
    int port;
    const char* variable;  // the value of TARVEX_COM<port>, or null for unset
    const char* expected;  // null: names no device
};

class PosixDevice : public testing::TestWithParam<DeviceCase> {};

TEST_P(PosixDevice, FollowsTheRule) {
    const auto& c = GetParam();
    // env is built before posix_device reads the environment and lives until the assertions have
    // run.
    const Environment env(c.port, c.variable);
    const auto device = common::posix_device(c.port);
    if (c.expected) {
        ASSERT_TRUE(device.has_value());
        EXPECT_EQ(*device, c.expected);
    } else {
        EXPECT_FALSE(device.has_value()) << *device;
    }
}

// Without a variable COMn maps to /dev/ttyS(n-1), e.g. 200 to /dev/ttyS199; ports below 1 name
// nothing unless a variable maps them, and an empty variable counts as unset.
INSTANTIATE_TEST_SUITE_P(Table, PosixDevice,
                         testing::Values(DeviceCase{"Com1IsTtyS0", 1, nullptr, "/dev/ttyS0"},
                                         DeviceCase{"Com200IsTtyS199", 200, nullptr, "/dev/ttyS199"},
                                         DeviceCase{"Com0NamesNothing", 0, nullptr, nullptr},
                                         DeviceCase{"Com0Mapped", 0, "/dev/pts/9", "/dev/pts/9"},
                                         DeviceCase{"VariableWins", 3, "/dev/ttyUSB0", "/dev/ttyUSB0"},
                                         DeviceCase{"EmptyVariableIsUnset", 5, "", "/dev/ttyS4"},
                                         DeviceCase{"NegativeNamesNothing", -1, nullptr, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
