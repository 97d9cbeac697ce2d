# Linux on 32-bit x86 with Debian's g++-i686-linux-gnu; tests under
# qemu-i386 (the closest runnable stand-in for the 32-bit Windows DLLs: the
# same integer, long and pointer widths and the cdecl convention). Debian's
# architecture is i386, its multiarch folder /usr/lib/i386-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ORVEL_CROSS_TRIPLE i686-linux-gnu)
set(ORVEL_MULTIARCH i386-linux-gnu)
set(ORVEL_DEBIAN_ARCH i386)
set(ORVEL_QEMU /usr/bin/qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
