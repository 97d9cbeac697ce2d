# Runs at install time (cmake --install, cpack), when the prefix is known:
# copies the package, records where the libraries and programs are relative
# to it, writes the distribution metadata (so that pip lists the package and
# pytest finds its plugin) and byte-compiles it, so that importing it as
# root leaves no stray __pycache__ for `dpkg -r` to trip over.
#
# Expects ORVEL_PYTHON_SOURCE, ORVEL_PYTHON, ORVEL_PYTHON_VERSION,
# ORVEL_PYTHON_INSTALL_DIR, ORVEL_INSTALL_LIBDIR, ORVEL_INSTALL_BINDIR and
# ORVEL_VERSION.

set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(ORVEL_PYTHON_INSTALL_DIR)
  set(_dir "${ORVEL_PYTHON_INSTALL_DIR}")
elseif(_prefix STREQUAL "/usr" OR NOT ORVEL_PYTHON_VERSION)
  set(_dir "lib/python3/dist-packages")  # Debian's folder for modules of every Python 3
elseif(_prefix STREQUAL "/usr/local")
  set(_dir "lib/python${ORVEL_PYTHON_VERSION}/dist-packages")  # Debian's python3 looks there
else()
  set(_dir "lib/python${ORVEL_PYTHON_VERSION}/site-packages")  # that prefix's own Python would
endif()
if(IS_ABSOLUTE "${_dir}")
  set(_site "${_dir}")
else()
  set(_site "${_prefix}/${_dir}")
endif()
set(_package "${_site}/orvel")
set(_staged "$ENV{DESTDIR}${_package}")

file(INSTALL "${ORVEL_PYTHON_SOURCE}/" DESTINATION "${_package}"
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed"
  PATTERN "__pycache__" EXCLUDE PATTERN "_install_location.py" EXCLUDE)

function(_orvel_write path content)
  message(STATUS "Installing: ${path}")
  file(WRITE "$ENV{DESTDIR}${path}" "${content}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

file(RELATIVE_PATH _to_lib "${_package}" "${_prefix}/${ORVEL_INSTALL_LIBDIR}")
file(RELATIVE_PATH _to_bin "${_package}" "${_prefix}/${ORVEL_INSTALL_BINDIR}")
_orvel_write("${_package}/_install_location.py"
"\"\"\"Written by cmake --install: the prefix's library and program folders, relative to the package.\"\"\"
LIBRARY_DIR = \"${_to_lib}\"
PROGRAM_DIR = \"${_to_bin}\"
")

set(_info "${_site}/orvel-${ORVEL_VERSION}.dist-info")
_orvel_write("${_info}/METADATA" "Metadata-Version: 2.1
Name: orvel
Version: ${ORVEL_VERSION}
Summary: Electronic-purse cards in a serial card reader, over the Tarvex and Orvel C libraries (ctypes)
Requires-Python: >=3.9
")
_orvel_write("${_info}/entry_points.txt" "[pytest11]
orvel = orvel.pytest_plugin
")
_orvel_write("${_info}/top_level.txt" "orvel\n")
_orvel_write("${_info}/INSTALLER" "cmake\n")

if(EXISTS "${ORVEL_PYTHON}")
  # checked-hash: the byte code stays valid whatever the files' times.
  execute_process(
    COMMAND "${ORVEL_PYTHON}" -m compileall -q --invalidation-mode checked-hash
      -s "$ENV{DESTDIR}" "${_staged}"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "byte-compiling ${_staged} failed")
  endif()
  file(GLOB _compiled "${_staged}/__pycache__/*.pyc")
  foreach(file IN LISTS _compiled)
    string(LENGTH "$ENV{DESTDIR}" _destdir_length)
    string(SUBSTRING "${file}" ${_destdir_length} -1 file)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${file}")
  endforeach()
endif()
