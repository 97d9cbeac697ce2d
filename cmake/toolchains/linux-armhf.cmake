# Linux on 32-bit ARM (hard-float ABI) with Debian's
# g++-arm-linux-gnueabihf; tests, when built, under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(ORVEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(ORVEL_DEBIAN_ARCH armhf)
set(ORVEL_QEMU /usr/bin/qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
