# Shared part of the mingw-w64 cross toolchains. The including file sets
# ORVEL_MINGW_TRIPLE, ORVEL_MINGW_PACKAGES and CMAKE_SYSTEM_PROCESSOR first,
# and the program that runs the test programs (CMAKE_CROSSCOMPILING_EMULATOR,
# with its package in ORVEL_EMULATOR_PACKAGES) after.
set(CMAKE_SYSTEM_NAME Windows)

# The compilers must exist before project() looks for them.
include(${CMAKE_CURRENT_LIST_DIR}/../DebianPackages.cmake)
orvel_require_debian_packages(${ORVEL_MINGW_PACKAGES})

# The -posix flavour of Debian's compilers has std::thread and std::mutex; the
# runtime is linked statically below, so nothing extra ships with the DLLs.
set(CMAKE_C_COMPILER ${ORVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVEL_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${ORVEL_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump that reads PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${ORVEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into each DLL and program, so that they
# import from system DLLs and from each other only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
