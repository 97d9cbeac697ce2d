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
#     (PYTHON)             python3-setuptools python3-wheel
#                          python3-build
#   C# binding (DOTNET)    mono-mcs; tests: mono-runtime
#   spy (SPY)              tests: tshark (reads its captures back)
#   Debian package         dpkg-dev file (cpack -G DEB)
#     (PACKAGE_DEB)
#
# A part left AUTO (the default of a top-level build, CMakeLists.txt) is
# turned ON when its checks find what it needs and its Debian packages are
# installed, else OFF with one status line naming the apt-get command and
# the option; nothing is installed for it. A part ON gets its packages
# installed (ORVEL_INSTALL_PACKAGES) or stops the configure.
#
# A cross build asks for the target architecture's libraries (`:arm64`) and
# builds GoogleTest from Debian's sources with its own compiler. A new part
# adds its packages to _orvel_part_wants, its quiet checks to
# _orvel_part_probe and its name to the AUTO loop, then its find_package
# calls after the check.
include(DebianPackages)
# The libraries name their installed include directory when they are
# declared, so the install directory variables must exist before them. The
# documentation goes under the package's name, as Debian keeps it.
set(CMAKE_INSTALL_DOCDIR share/doc/orvel CACHE PATH "Documentation (DATAROOTDIR/doc/orvel)")
# On Debian the libraries go to lib/<multiarch> under any prefix, as Debian's
# own packages and ld.so's paths have them. GNUInstallDirs picks that folder
# only when the prefix is /usr at configure time, and the default prefix is
# /usr/local: `cmake --install --prefix /usr` and cpack (which stages under
# /usr) would otherwise put them in /usr/lib.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_LIBRARY_ARCHITECTURE
    AND EXISTS /etc/debian_version AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
    "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE}, Debian's multiarch folder)")
endif()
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

# GoogleTest from Debian's sources, compiled with the build's own compiler,
# wherever the host's compiled copy does not fit the target.
set(ORVEL_GTEST_FROM_SOURCE ${CMAKE_CROSSCOMPILING})

# ---- The table: what each part wants from Debian --------------------------
# Appends to ORVEL_DEBIAN_PACKAGES the packages of one part (SIM, TOOLS, ...;
# TESTS, OPENSSL, BENCH, FUZZ for the developers' parts), with those of its
# tests when BUILD_TESTING is on. A macro, so that _orvel_want's result
# reaches the caller.
macro(_orvel_part_wants part)
  if("${part}" STREQUAL "TESTS")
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
  elseif("${part}" STREQUAL "OPENSSL")
    _orvel_want(TARGET:libssl-dev pkg-config)
  elseif("${part}" STREQUAL "SIM")
    # The card's cryptography is OpenSSL's; the program's options CLI11's.
    _orvel_want(TARGET:libssl-dev pkg-config libcli11-dev)
  elseif("${part}" STREQUAL "TOOLS")
    _orvel_want(libcli11-dev nlohmann-json3-dev)
    # `orvel ports` is tested against mocked sysfs devices; umockdev preloads
    # into native programs only.
    if(BUILD_TESTING AND NOT CMAKE_CROSSCOMPILING)
      _orvel_want(umockdev)
    endif()
  elseif("${part}" STREQUAL "BENCH")
    _orvel_want(TARGET:libbenchmark-dev)
    # The peers the serial benchmarks compare with: Boost.Asio's serial_port
    # (header-only) and, natively, pyserial.
    _orvel_want(TARGET:libboost-dev)
    if(NOT CMAKE_CROSSCOMPILING)
      _orvel_want(python3-serial)
    endif()
  elseif("${part}" STREQUAL "FUZZ")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # libFuzzer and the sanitizer runtimes of this clang.
      string(REGEX MATCH "^[0-9]+" _orvel_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
      _orvel_want(libclang-rt-${_orvel_clang_major}-dev)
    endif()
  elseif("${part}" STREQUAL "DOCS")
    _orvel_want(doxygen)
    if(ORVEL_BUILD_TOOLS)
      _orvel_want(help2man)
    endif()
  elseif("${part}" STREQUAL "PCSC")
    # The reader driver; its end-to-end tests run Debian's pcscd with
    # pcsc_scan and a pyscard client.
    _orvel_want(libpcsclite-dev)
    if(BUILD_TESTING)
      _orvel_want(pcscd pcsc-tools python3-pyscard)
    endif()
  elseif("${part}" STREQUAL "PYTHON")
    # The Python package: byte-compiled at install; with the tests, its
    # pytest suite and its wheel build.
    _orvel_want(python3)
    if(BUILD_TESTING)
      _orvel_want(python3-pytest python3-setuptools python3-wheel python3-build)
    endif()
  elseif("${part}" STREQUAL "SPY")
    # The spy's end-to-end test reads the captures it writes with tshark.
    if(BUILD_TESTING)
      _orvel_want(tshark)
    endif()
  elseif("${part}" STREQUAL "PACKAGE_DEB")
    # cpack -G DEB: dpkg-shlibdeps (dpkg-dev) and file work out the package's
    # runtime dependencies.
    _orvel_want(dpkg-dev file)
  elseif("${part}" STREQUAL "DOTNET" AND NOT WIN32)
    # mcs compiles the binding, mono runs its tests; a Windows build ships
    # its source only.
    _orvel_want(mono-mcs)
    if(BUILD_TESTING)
      _orvel_want(mono-runtime)
    endif()
  endif()
endmacro()

# Whether what a part needs is found, asked quietly (no package is
# installed, nothing fails): `missing` gets the Debian package of each thing
# not found. The same checks stand as REQUIRED further down for a part that
# is ON. Any machine answers these; a Debian one is also asked for the
# part's packages (its tests' too) with dpkg.
function(_orvel_part_probe part out)
  set(missing "")
  if(part STREQUAL "SIM")
    find_package(OpenSSL QUIET COMPONENTS Crypto)
    if(NOT OpenSSL_FOUND)
      list(APPEND missing libssl-dev)
    endif()
  endif()
  if(part STREQUAL "SIM" OR part STREQUAL "TOOLS")
    find_package(CLI11 QUIET)
    if(NOT CLI11_FOUND)
      list(APPEND missing libcli11-dev)
    endif()
  endif()
  if(part STREQUAL "TOOLS")
    find_package(nlohmann_json 3 QUIET)
    if(NOT nlohmann_json_FOUND)
      list(APPEND missing nlohmann-json3-dev)
    endif()
  elseif(part STREQUAL "DOCS")
    find_package(Doxygen QUIET)
    if(NOT DOXYGEN_FOUND)
      list(APPEND missing doxygen)
    endif()
    if(ORVEL_BUILD_TOOLS)
      find_program(ORVEL_HELP2MAN help2man)
      if(NOT ORVEL_HELP2MAN)
        list(APPEND missing help2man)
      endif()
    endif()
  elseif(part STREQUAL "PCSC")
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
      pkg_check_modules(_ORVEL_PROBE_PCSCLITE QUIET libpcsclite)
    endif()
    if(NOT _ORVEL_PROBE_PCSCLITE_FOUND)
      list(APPEND missing libpcsclite-dev)
    endif()
  elseif(part STREQUAL "PYTHON")
    # python/ takes Debian's interpreter (ORVEL_PYTHON).
    set(python /usr/bin/python3)
    if(DEFINED ORVEL_PYTHON)
      set(python ${ORVEL_PYTHON})
    endif()
    if(NOT EXISTS "${python}")
      list(APPEND missing python3)
    endif()
  elseif(part STREQUAL "DOTNET" AND NOT WIN32)
    find_program(ORVEL_MCS mcs)
    if(NOT ORVEL_MCS)
      list(APPEND missing mono-mcs)
    endif()
  elseif(part STREQUAL "PACKAGE_DEB")
    find_program(ORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(NOT ORVEL_DPKG_SHLIBDEPS)
      list(APPEND missing dpkg-dev)
    endif()
    find_program(ORVEL_FILE file)
    if(NOT ORVEL_FILE)
      list(APPEND missing file)
    endif()
  endif()
  set(ORVEL_DEBIAN_PACKAGES "")
  _orvel_part_wants(${part})
  orvel_missing_debian_packages(absent ${ORVEL_DEBIAN_PACKAGES})
  list(APPEND missing ${absent})
  list(REMOVE_DUPLICATES missing)
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# ---- AUTO parts become ON or OFF -------------------------------------------
# In this order: the tool needs the simulator (except on Windows), the man
# pages need the tool. A part named ON makes the part it needs ON too. The
# value is set for this configure only (the cache keeps AUTO), so a package
# installed later is found by the next configure.
if(NOT ORVEL_BUILD_TOOLS STREQUAL "AUTO" AND ORVEL_BUILD_TOOLS AND NOT WIN32
    AND ORVEL_BUILD_SIM STREQUAL "AUTO")
  set(ORVEL_BUILD_SIM ON)
endif()
set(_orvel_part_names
  SIM "simulator" TOOLS "tool" SPY "spy" DOCS "docs" PCSC "reader driver"
  PYTHON "Python package" DOTNET "C# binding" PACKAGE_DEB "Debian package check")
set(ORVEL_SKIPPED_PARTS "")
while(_orvel_part_names)
  list(POP_FRONT _orvel_part_names _orvel_part _orvel_part_name)
  if(_orvel_part STREQUAL "PACKAGE_DEB")
    set(_orvel_option ORVEL_PACKAGE_DEB)
  else()
    set(_orvel_option ORVEL_BUILD_${_orvel_part})
  endif()
  if(NOT ${_orvel_option} STREQUAL "AUTO")
    continue()
  endif()
  set(_orvel_missing "")
  set(_orvel_needs "")
  if(_orvel_part STREQUAL "SIM" AND WIN32)
    set(${_orvel_option} OFF)
    continue()
  endif()
  if(_orvel_part STREQUAL "TOOLS" AND NOT WIN32 AND NOT ORVEL_BUILD_SIM)
    _orvel_part_probe(SIM _orvel_missing)
    if(NOT _orvel_missing)
      # Everything is there: the simulator was turned off by hand.
      set(${_orvel_option} OFF)
      message(STATUS "Orvel: tool skipped: it carries the simulator, which is off (ORVEL_BUILD_SIM)")
      continue()
    endif()
    set(_orvel_needs "the simulator, ")
  endif()
  _orvel_part_probe(${_orvel_part} _orvel_part_missing)
  list(APPEND _orvel_missing ${_orvel_part_missing})
  list(REMOVE_DUPLICATES _orvel_missing)
  list(SORT _orvel_missing)
  if(NOT _orvel_missing AND NOT _orvel_needs)
    set(${_orvel_option} ON)
    continue()
  endif()
  set(${_orvel_option} OFF)
  list(APPEND ORVEL_SKIPPED_PARTS ${_orvel_part})
  list(JOIN _orvel_missing " " _orvel_missing_text)
  orvel_apt_install_command(_orvel_command ${_orvel_missing})
  message(STATUS "Orvel: ${_orvel_part_name} skipped, missing ${_orvel_needs}${_orvel_missing_text}; "
    "to build it: ${_orvel_command}, or -D${_orvel_option}=ON to require it")
endwhile()
unset(_orvel_part_names)
if(ORVEL_BUILD_TOOLS AND NOT ORVEL_BUILD_SIM AND NOT WIN32)
  message(FATAL_ERROR "ORVEL_BUILD_TOOLS: the tool carries the simulator (except on Windows); "
    "leave ORVEL_BUILD_SIM on or AUTO, or turn the tool off")
endif()

# OpenSSL's libcrypto: the simulator's card, the tests' and benchmarks'
# references. Windows builds have none of those that use it.
set(ORVEL_NEED_OPENSSL OFF)
if(NOT WIN32 AND (BUILD_TESTING OR ORVEL_BUILD_SIM OR ORVEL_BUILD_BENCH OR ORVEL_BUILD_FUZZ))
  set(ORVEL_NEED_OPENSSL ON)
endif()

# ---- Every part that is ON gets what it needs, or the configure stops ------
set(ORVEL_DEBIAN_PACKAGES "")
if(BUILD_TESTING)
  _orvel_part_wants(TESTS)
endif()
if(ORVEL_NEED_OPENSSL)
  _orvel_part_wants(OPENSSL)
endif()
foreach(_orvel_part IN ITEMS SIM TOOLS BENCH FUZZ DOCS PCSC PYTHON SPY DOTNET)
  if(ORVEL_BUILD_${_orvel_part})
    _orvel_part_wants(${_orvel_part})
  endif()
endforeach()
if(ORVEL_PACKAGE_DEB)
  _orvel_part_wants(PACKAGE_DEB)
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
# The parts whose own folders look for what they need (pcsc/, python/,
# bindings/dotnet) fail here as well when named ON without it, rather than
# leaving themselves out.
if(ORVEL_BUILD_PCSC AND NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(_ORVEL_PCSCLITE_CHECK REQUIRED libpcsclite)
endif()
if(ORVEL_BUILD_PYTHON AND NOT CMAKE_CROSSCOMPILING)
  if(DEFINED ORVEL_PYTHON)
    set(_orvel_python ${ORVEL_PYTHON})
  else()
    set(_orvel_python /usr/bin/python3)
  endif()
  if(NOT EXISTS "${_orvel_python}")
    message(FATAL_ERROR "ORVEL_BUILD_PYTHON: no Python interpreter at ${_orvel_python}; "
      "install it with: apt-get install python3")
  endif()
endif()
if(ORVEL_PACKAGE_DEB)
  find_program(ORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
  find_program(ORVEL_FILE file REQUIRED)
endif()
