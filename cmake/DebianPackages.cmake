# Debian packages a build needs, checked with dpkg-query. Nothing is installed
# unless ORVEL_INSTALL_PACKAGES asks for it (the project's workflow presets
# do): then, as root, apt-get installs what is missing. Otherwise, as root or
# not, configuration stops with the one command that installs it. Nothing is
# fetched from anywhere but the machine's own package sources.
#
# The one place for this logic: Dependencies.cmake calls it for what the
# chosen parts of the build need, the toolchain files for their compilers
# (which must exist before project() looks for them).
#
#   orvel_require_debian_packages(<package>...)
#   orvel_require_debian_packages(OPTIONAL <result-var> <package>...)
#
# With OPTIONAL, packages that cannot be had stop nothing: the reason is a
# warning, <result-var> says FALSE, and the part that wanted them skips.
#
# A package may name an architecture, `libssl-dev:arm64`, for a cross build's
# target libraries; a foreign architecture is added to dpkg first.
include_guard(GLOBAL)

option(ORVEL_INSTALL_PACKAGES
  "Install missing Debian packages with apt-get at configure time (as root)" OFF)
option(ORVEL_APT_DRY_RUN "Only print the command that would install missing Debian packages" OFF)

# Architectures named by `package:arch` that dpkg does not know yet.
function(_orvel_new_architectures out)
  set(new "")
  foreach(pkg IN LISTS ARGN)
    if(pkg MATCHES ":([a-z0-9]+)$")
      list(APPEND new ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(new)
    execute_process(COMMAND ${ORVEL_DPKG} --print-architecture
      OUTPUT_VARIABLE native OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${ORVEL_DPKG} --print-foreign-architectures
      OUTPUT_VARIABLE foreign ERROR_QUIET)
    string(REGEX REPLACE "[ \t\r\n]+" ";" known "${native} ${foreign}")
    list(REMOVE_DUPLICATES new)
    list(REMOVE_ITEM new ${known})
  endif()
  set(${out} "${new}" PARENT_SCOPE)
endfunction()

function(_orvel_apt_get)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEBIAN_FRONTEND=noninteractive
      ${ORVEL_APT_GET} -o DPkg::Lock::Timeout=900 ${ARGN}
    RESULT_VARIABLE rc)
  set(rc ${rc} PARENT_SCOPE)
endfunction()

# The packages of the list that dpkg does not have installed, each once; an
# empty list where there is no dpkg (not a Debian machine) or no list. Only
# asks, never installs: the build's AUTO parts use it to decide.
#
#   orvel_missing_debian_packages(<result-var> <package>...)
function(orvel_missing_debian_packages out)
  set(missing "")
  if(NOT CMAKE_IN_TRY_COMPILE AND CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" AND ARGN)
    find_program(ORVEL_DPKG_QUERY dpkg-query)
  endif()
  if(ORVEL_DPKG_QUERY)
    foreach(pkg IN LISTS ARGN)
      execute_process(COMMAND ${ORVEL_DPKG_QUERY} -W -f=\${Status} ${pkg}
        OUTPUT_VARIABLE status ERROR_QUIET RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0 OR NOT status MATCHES "install ok installed")
        list(APPEND missing ${pkg})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES missing)
  endif()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# The command that installs the packages, as root or with sudo.
function(orvel_apt_install_command out)
  set(sudo "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT uid STREQUAL "0")
    set(sudo "sudo ")
  endif()
  list(JOIN ARGN " " text)
  set(${out} "${sudo}apt-get install -y --no-install-recommends ${text}" PARENT_SCOPE)
endfunction()

function(orvel_require_debian_packages)
  set(packages ${ARGN})
  set(result "")
  set(failure FATAL_ERROR)
  if(ARGC GREATER 1 AND ARGV0 STREQUAL "OPTIONAL")
    set(result ${ARGV1})
    list(REMOVE_AT packages 0 1)
    set(failure WARNING)
    set(${result} TRUE PARENT_SCOPE)
  endif()
  if(CMAKE_IN_TRY_COMPILE OR NOT CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" OR NOT packages)
    return()
  endif()
  find_program(ORVEL_DPKG_QUERY dpkg-query)
  if(NOT ORVEL_DPKG_QUERY)
    if(result)
      set(${result} FALSE PARENT_SCOPE)
    endif()
    return()  # not a Debian machine: find_package reports what is missing
  endif()
  orvel_missing_debian_packages(missing ${packages})
  if(NOT missing)
    return()
  endif()
  list(JOIN missing " " missing_text)

  find_program(ORVEL_DPKG dpkg)
  find_program(ORVEL_APT_GET apt-get)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(sudo "")
  if(NOT uid STREQUAL "0")
    set(sudo "sudo ")
  endif()
  _orvel_new_architectures(architectures ${missing})
  set(command "")
  foreach(arch IN LISTS architectures)
    string(APPEND command "${sudo}dpkg --add-architecture ${arch} && ")
  endforeach()
  if(architectures)
    string(APPEND command "${sudo}apt-get update && ")
  endif()
  string(APPEND command "${sudo}apt-get install -y --no-install-recommends ${missing_text}")

  if(ORVEL_APT_DRY_RUN)
    message(STATUS "Missing Debian packages (dry run, nothing installed): ${command}")
    if(result)
      set(${result} FALSE PARENT_SCOPE)
    endif()
    return()
  endif()
  if(NOT ORVEL_INSTALL_PACKAGES OR NOT ORVEL_APT_GET OR NOT uid STREQUAL "0")
    # The indented line is printed as it stands, never wrapped: one line to
    # copy and run.
    set(how "")
    if(NOT ORVEL_INSTALL_PACKAGES)
      set(how "Or configure as root with -DORVEL_INSTALL_PACKAGES=ON to have them installed.")
    endif()
    message(${failure} "Missing Debian packages; install them with:\n  ${command}\n${how}")
    if(result)
      set(${result} FALSE PARENT_SCOPE)
      return()
    endif()
  endif()

  message(STATUS "Installing Debian packages: ${missing_text}")
  foreach(arch IN LISTS architectures)
    execute_process(COMMAND ${ORVEL_DPKG} --add-architecture ${arch} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(${failure} "Could not add the architecture ${arch}; run:\n  ${command}\n")
      if(result)
        set(${result} FALSE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(updated FALSE)
  if(architectures)
    # A new architecture has no package lists until the next update.
    _orvel_apt_get(update -q)
    set(updated TRUE)
  endif()
  _orvel_apt_get(install -y --no-install-recommends ${missing})
  if(NOT rc EQUAL 0 AND NOT updated)
    # The package lists may be stale on a fresh machine.
    _orvel_apt_get(update -q)
    _orvel_apt_get(install -y --no-install-recommends ${missing})
  endif()
  if(NOT rc EQUAL 0)
    message(${failure} "Could not install the build's Debian packages; run:\n  ${command}\n")
    if(result)
      set(${result} FALSE PARENT_SCOPE)
      return()
    endif()
  endif()
endfunction()
