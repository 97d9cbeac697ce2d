# Linux on 64-bit ARM with Debian's g++-aarch64-linux-gnu; tests under
# qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ORVEL_CROSS_TRIPLE aarch64-linux-gnu)
set(ORVEL_DEBIAN_ARCH arm64)
set(ORVEL_QEMU /usr/bin/qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
