# The DLLs and orvel.exe as Windows expects them: a version resource from
# the project version, the subsystem and OS version 6.0 (Vista, the first
# with BCryptGenRandom), and the image stripped with its debug information
# kept apart in <image>.debug (linked by .gnu_debuglink; installed in
# bin/.debug, where gdb looks). Each image's folder calls
# orvel_windows_image(target description [DEBUG_DESTINATION dir]) after
# creating it (and naming it: OUTPUT_NAME, PREFIX); elsewhere than Windows
# that does nothing. DEBUG_DESTINATION installs the debug file elsewhere than
# bin/.debug (an image that shares another's name).
if(WIN32)
  enable_language(RC)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "No objcopy for the Windows images (the toolchain's binutils)")
  endif()
endif()
include(GNUInstallDirs)

function(orvel_windows_image target description)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "DEBUG_DESTINATION" "")
  if(NOT arg_DEBUG_DESTINATION)
    set(arg_DEBUG_DESTINATION ${CMAKE_INSTALL_BINDIR}/.debug)
  endif()
  get_target_property(file_name ${target} OUTPUT_NAME)
  if(NOT file_name)
    set(file_name ${target})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(ORVEL_RC_FILETYPE VFT_DLL)
    set(ORVEL_RC_FILE ${file_name}.dll)
  else()
    set(ORVEL_RC_FILETYPE VFT_APP)
    set(ORVEL_RC_FILE ${file_name}.exe)
  endif()
  set(ORVEL_RC_NAME ${target})
  set(ORVEL_RC_DESCRIPTION "${description}")
  set(rc ${PROJECT_BINARY_DIR}/windows-images/${target}.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  target_link_options(${target} PRIVATE
    -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0
    -Wl,--major-os-version,6 -Wl,--minor-os-version,0)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
      $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
  install(FILES $<TARGET_FILE:${target}>.debug DESTINATION ${arg_DEBUG_DESTINATION})
endfunction()

