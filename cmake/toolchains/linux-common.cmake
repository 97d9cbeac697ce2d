# Shared part of the Linux cross toolchains: Debian's cross compilers, and the
# target's libraries from Debian's multiarch packages (libssl-dev:arm64 lives
# in /usr/lib/aarch64-linux-gnu beside the host's). The including file sets
# CMAKE_SYSTEM_PROCESSOR, ORVEL_CROSS_TRIPLE (the compilers' prefix and
# sysroot /usr/<triple>), ORVEL_DEBIAN_ARCH and ORVEL_QEMU (the qemu-user
# program for the target) first, and ORVEL_MULTIARCH where Debian's
# multiarch folder has another name than the compilers (i386-linux-gnu for
# i686-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
if(NOT ORVEL_MULTIARCH)
  set(ORVEL_MULTIARCH ${ORVEL_CROSS_TRIPLE})
endif()

# The compilers must exist before project() looks for them.
include(${CMAKE_CURRENT_LIST_DIR}/../DebianPackages.cmake)
string(REPLACE "_" "-" _orvel_cross_package ${ORVEL_CROSS_TRIPLE})
orvel_require_debian_packages(gcc-${_orvel_cross_package} g++-${_orvel_cross_package})

set(CMAKE_C_COMPILER ${ORVEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVEL_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVEL_MULTIARCH})

# No re-rooting: find_library and find_package search /usr/lib/<multiarch> (the
# library architecture) and the architecture-independent /usr/share, never
# the host's /usr/lib/<host triple>. The multiarch headers of the target's
# packages (/usr/include/<multiarch>) are not on the cross compilers' own
# path; they come after it.
set(CMAKE_C_FLAGS_INIT "-idirafter /usr/include/${ORVEL_MULTIARCH}")
set(CMAKE_CXX_FLAGS_INIT "-idirafter /usr/include/${ORVEL_MULTIARCH}")
# pkg-config (FindOpenSSL asks it) sees the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ORVEL_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)

# Test programs run under qemu-user, with the cross C library as the root of
# the target's dynamic loader. That loader must take the C library it was
# built with, from the same folder: the multiarch libc6:<arch> that the
# target's -dev packages bring is another build, and a program that starts
# with one and runs on the other hangs in its first pthread_create.
set(ORVEL_EMULATOR_PACKAGES qemu-user)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEL_QEMU} -L /usr/${ORVEL_CROSS_TRIPLE}
  -E LD_LIBRARY_PATH=/usr/${ORVEL_CROSS_TRIPLE}/lib)
