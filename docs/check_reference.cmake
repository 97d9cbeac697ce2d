# Checks the reference that doxygen wrote (its XML) against the libraries'
# export sets: every exported function is documented, with a brief text, and
# the reference documents no function that is not exported.
#   cmake -DXML_DIR=<doxygen xml> -DEXPORTS=<name,name,...> -P check_reference.cmake
string(REPLACE "," ";" exports "${EXPORTS}")
file(GLOB headers_xml ${XML_DIR}/*_8h.xml)
if(NOT headers_xml)
  message(FATAL_ERROR "no header pages in ${XML_DIR}")
endif()

set(documented "")
foreach(xml IN LISTS headers_xml)
  file(READ ${xml} text)
  string(REGEX MATCHALL "<memberdef kind=\"function\"[^>]*>.*</memberdef>" members "${text}")
  # One entry per function: split the run of members at each closing tag.
  string(REPLACE "</memberdef>" "</memberdef>;" members "${members}")
  foreach(member IN LISTS members)
    if(NOT member MATCHES "<name>([A-Za-z0-9_]+)</name>")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    list(APPEND documented ${name})
    if(NOT member MATCHES "<briefdescription>[ \t\r\n]*<para>")
      list(APPEND no_brief ${name})
    endif()
  endforeach()
endforeach()

set(missing ${exports})
list(REMOVE_ITEM missing ${documented})
set(extra ${documented})
list(REMOVE_ITEM extra ${exports})
list(LENGTH exports export_count)
if(missing OR extra OR no_brief)
  message(FATAL_ERROR "The reference does not match the export sets:\n"
    "  exported, not documented: ${missing}\n"
    "  documented, not exported: ${extra}\n"
    "  without a brief description: ${no_brief}")
endif()
message(STATUS "Reference: all ${export_count} exported functions documented")
