# What the chosen parts of the build need, and where it comes from. The three
# libraries need only a C++20 compiler and the C library's threads; each
# optional part adds its Debian packages and find_package calls here:
#
#   part (option)          Debian packages                      CMake packages
#   tests (BUILD_TESTING)  libgtest-dev libgmock-dev,           GTest, OpenSSL
#                          libssl-dev pkg-config,
#                          libclang-rt-dev (the fuzz corpora's
#                          replay: FuzzedDataProvider.h)
#   simulator (SIM)        libssl-dev pkg-config libcli11-dev    OpenSSL, CLI11
#   tool (TOOLS)           libcli11-dev nlohmann-json3-dev       CLI11, nlohmann_json
#   benchmarks (BENCH)     libbenchmark-dev libssl-dev           benchmark, OpenSSL
#   fuzzing (FUZZ)         libclang-rt-<N>-dev libssl-dev        OpenSSL
#   docs (DOCS)            doxygen help2man                      Doxygen
#   reader driver (PCSC)   libpcsclite-dev; tests: pcscd        PkgConfig libpcsclite
#                          pcsc-tools python3-pyscard
#   Python package         python3; tests: python3-pytest
#   C# binding (DOTNET)    mono-mcs; tests: mono-runtime
#     (PYTHON)             python3-setuptools python3-wheel
#                          python3-build
#   spy (SPY)              tests: tshark (reads its captures back)
#   Debian package         dpkg-dev file (cpack -G DEB)
#
# A cross build asks for the target architecture's libraries (`:arm64`) and
# builds GoogleTest from Debian's sources with its own compiler. A new part
# adds one block below: its packages to ORVEL_DEBIAN_PACKAGES, then its
# find_package calls after the check.
include(DebianPackages)
# The libraries name their installed include directory when they are
# declared, so the install directory variables must exist before them. The
# documentation goes under the package's name, as Debian keeps it.
set(CMAKE_INSTALL_DOCDIR share/doc/orvel CACHE PATH "Documentation (DATAROOTDIR/doc/orvel)")
include(GNUInstallDirs)

# Libraries the target links go by the target's Debian architecture; the
# toolchain files of cross builds name it (ORVEL_DEBIAN_ARCH). A cross build
# with a toolchain of its own gets no checks for target libraries.
set(ORVEL_TARGET_PACKAGES ON)
set(_orvel_arch "")
if(CMAKE_CROSSCOMPILING)
  if(ORVEL_DEBIAN_ARCH)
    set(_orvel_arch ":${ORVEL_DEBIAN_ARCH}")
  else()
    set(ORVEL_TARGET_PACKAGES OFF)
  endif()
endif()
function(_orvel_want)
  set(packages ${ORVEL_DEBIAN_PACKAGES})
  foreach(pkg IN LISTS ARGN)
    if(pkg MATCHES "^TARGET:(.*)$")
      if(ORVEL_TARGET_PACKAGES)
        list(APPEND packages ${CMAKE_MATCH_1}${_orvel_arch})
      endif()
    else()
      list(APPEND packages ${pkg})
    endif()
  endforeach()
  set(ORVEL_DEBIAN_PACKAGES ${packages} PARENT_SCOPE)
endfunction()

# OpenSSL's libcrypto: the simulator's card, the tests' and benchmarks'
# references. Windows builds have none of those that use it.
set(ORVEL_NEED_OPENSSL OFF)
if(NOT WIN32 AND (BUILD_TESTING OR ORVEL_BUILD_SIM OR ORVEL_BUILD_BENCH OR ORVEL_BUILD_FUZZ))
  set(ORVEL_NEED_OPENSSL ON)
endif()
# GoogleTest from Debian's sources, compiled with the build's own compiler,
# wherever the host's compiled copy does not fit the target.
set(ORVEL_GTEST_FROM_SOURCE ${CMAKE_CROSSCOMPILING})

set(ORVEL_DEBIAN_PACKAGES "")
if(BUILD_TESTING)
  if(ORVEL_GTEST_FROM_SOURCE)
    _orvel_want(googletest)
  else()
    _orvel_want(libgtest-dev libgmock-dev)
  endif()
  # The program that runs the cross-built tests (qemu-user, wine64).
  _orvel_want(${ORVEL_EMULATOR_PACKAGES})
  if(NOT WIN32)
    # The header the helpers fuzz target decodes its input with, for the
    # replay of its corpus; any target takes it (it is plain C++).
    _orvel_want(libclang-rt-dev)
  endif()
endif()
if(ORVEL_NEED_OPENSSL)
  _orvel_want(TARGET:libssl-dev pkg-config)
endif()
if(ORVEL_BUILD_SIM OR ORVEL_BUILD_TOOLS)
  _orvel_want(libcli11-dev)
endif()
if(ORVEL_BUILD_TOOLS)
  _orvel_want(nlohmann-json3-dev)
  # `orvel ports` is tested against mocked sysfs devices; umockdev preloads
  # into native programs only.
  if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING)
    _orvel_want(umockdev)
  endif()
endif()
if(ORVEL_BUILD_BENCH)
  _orvel_want(TARGET:libbenchmark-dev)
  # The peers the serial benchmarks compare with: Boost.Asio's serial_port
  # (header-only) and, natively, pyserial.
  _orvel_want(TARGET:libboost-dev)
  if(NOT CMAKE_CROSSCOMPILING)
    _orvel_want(python3-serial)
  endif()
endif()
if(ORVEL_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libFuzzer and the sanitizer runtimes of this clang.
  string(REGEX MATCH "^[0-9]+" _orvel_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  _orvel_want(libclang-rt-${_orvel_clang_major}-dev)
endif()
if(ORVEL_BUILD_DOCS)
  _orvel_want(doxygen)
  if(ORVEL_BUILD_TOOLS)
    _orvel_want(help2man)
  endif()
endif()
if(ORVEL_BUILD_PCSC)
  # The reader driver; its end-to-end tests run Debian's pcscd with
  # pcsc_scan and a pyscard client.
  _orvel_want(libpcsclite-dev)
  if(BUILD_TESTING)
    _orvel_want(pcscd pcsc-tools python3-pyscard)
  endif()
endif()
if(ORVEL_BUILD_PYTHON)
  # The Python package: byte-compiled at install; with the tests, its
  # pytest suite and its wheel build.
  _orvel_want(python3)
  if(BUILD_TESTING)
    _orvel_want(python3-pytest python3-setuptools python3-wheel python3-build)
  endif()
endif()
if(ORVEL_BUILD_SPY AND BUILD_TESTING)
  # The spy's end-to-end test reads the captures it writes with tshark.
  _orvel_want(tshark)
endif()
if(ORVEL_PACKAGE_DEB)
  # cpack -G DEB: dpkg-shlibdeps (dpkg-dev) and file work out the package's
  # runtime dependencies.
  _orvel_want(dpkg-dev file)
endif()
if(ORVEL_BUILD_DOTNET)
  # mcs compiles the binding, mono runs its tests.
  _orvel_want(mono-mcs)
  if(BUILD_TESTING)
    _orvel_want(mono-runtime)
  endif()
endif()
orvel_require_debian_packages(${ORVEL_DEBIAN_PACKAGES})
# The guest stage: QEMU for both guests, busybox for the x86_64 one (the
# aarch64 guest's is fetched with its kernel), cpio and depmod (kmod) to make
# the images, readelf (binutils) to find a foreign program's libraries,
# socat to unplug the USB adapter. Missing, the guest tests skip.
if(ORVEL_BUILD_GUEST AND BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING)
  orvel_require_debian_packages(OPTIONAL ORVEL_GUEST_PACKAGES_READY
    qemu-system-x86 qemu-system-arm busybox-static cpio kmod binutils socat python3)
endif()

find_package(Threads REQUIRED)
if(ORVEL_NEED_OPENSSL)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()
if(BUILD_TESTING)
  if(ORVEL_GTEST_FROM_SOURCE)
    set(ORVEL_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
      "GoogleTest sources built with the build's own compiler (Debian package googletest)")
    if(NOT EXISTS ${ORVEL_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
      message(FATAL_ERROR "No GoogleTest sources at ${ORVEL_GOOGLETEST_SOURCE_DIR}; "
        "install them with: apt-get install googletest")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    # Added before the tree's warning flags and without the presets' warnings
    # as errors, which are for our own code only.
    set(CMAKE_COMPILE_WARNING_AS_ERROR OFF)
    add_subdirectory(${ORVEL_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/_deps/googletest
      EXCLUDE_FROM_ALL SYSTEM)
    unset(CMAKE_COMPILE_WARNING_AS_ERROR)
    # The names FindGTest gives as well, for tests written against either.
    if(NOT TARGET GTest::GTest)
      add_library(GTest::GTest ALIAS gtest)
      add_library(GTest::Main ALIAS gtest_main)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
  if(CMAKE_CROSSCOMPILING)
    # Test programs are listed when CTest starts, under the emulator, rather
    # than after each link, so building never needs it.
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  endif()
endif()
if(ORVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
if(ORVEL_BUILD_TOOLS AND WIN32 AND CMAKE_CROSSCOMPILING)
  # The tool's two libraries are header-only and architecture-independent:
  # a Windows cross build takes Debian's headers, but only their own folders
  # (the packages' targets name /usr/include, whose C headers are not
  # mingw's).
  function(_orvel_host_header_only name target probe)
    find_path(ORVEL_HOST_${name}_INCLUDE_DIR ${probe} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT ORVEL_HOST_${name}_INCLUDE_DIR)
      message(FATAL_ERROR "${probe} not found under /usr/include: install the tool's packages (see above)")
    endif()
    get_filename_component(folder ${probe} DIRECTORY)
    set(staged ${PROJECT_BINARY_DIR}/host-headers/${name})
    file(MAKE_DIRECTORY ${staged})
    file(CREATE_LINK ${ORVEL_HOST_${name}_INCLUDE_DIR}/${folder} ${staged}/${folder} SYMBOLIC)
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${staged})
  endfunction()
  _orvel_host_header_only(CLI11 CLI11::CLI11 CLI/CLI.hpp)
  _orvel_host_header_only(JSON nlohmann_json::nlohmann_json nlohmann/json.hpp)
else()
  if(ORVEL_BUILD_SIM OR ORVEL_BUILD_TOOLS)
    find_package(CLI11 REQUIRED)
  endif()
  if(ORVEL_BUILD_TOOLS)
    find_package(nlohmann_json 3 REQUIRED)
  endif()
endif()
if(ORVEL_BUILD_DOCS)
  find_package(Doxygen REQUIRED)
  if(ORVEL_BUILD_TOOLS)
    find_program(ORVEL_HELP2MAN help2man REQUIRED)
  endif()
endif()
