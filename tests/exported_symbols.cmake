# The symbols the shared library exports, against the checked-in list.
#   cmake -DLIBRARY=<lib> -DLIST=<list> -DNM=<nm> -DCXXFILT=<c++filt> -DWORK=<dir>
#         [-DUPDATE=ON] -P exported_symbols.cmake
# Without UPDATE it fails on any symbol that is new or missing; with UPDATE it
# writes the list anew from the library.

foreach(var IN ITEMS LIBRARY LIST NM CXXFILT WORK)
  if(NOT ${var})
    message(FATAL_ERROR "exported_symbols.cmake: -D${var}= is missing")
  endif()
endforeach()

# Runs a command and gives its output as a list of lines; fails with the command.
function(output_lines out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${rc}): ${err}")
  endif()
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The defined dynamic symbols, one a line: "address type name".
if(CMAKE_HOST_APPLE)
  set(nm_flags -gU)
else()
  set(nm_flags -D --defined-only)
endif()
output_lines(nm_lines ${NM} ${nm_flags} ${LIBRARY})
set(mangled "")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "([^ \t]+)$")
    set(name "${CMAKE_MATCH_1}")
    # Mach-O puts an underscore before every C-level name.
    if(CMAKE_HOST_APPLE)
      string(REGEX REPLACE "^_" "" name "${name}")
    endif()
    string(APPEND mangled "${name}\n")
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/exported_mangled.txt "${mangled}")
# -n: the underscore is gone already; c++filt on macOS would strip another.
output_lines(names ${CXXFILT} -n INPUT_FILE ${WORK}/exported_mangled.txt)

# What the toolchain adds on its own: type data of Qt's classes
# (UndefinedBehaviorSanitizer's vptr check wants it), the linker's section
# markers, sanitizer hooks. The standard library's template instances are not
# among them: the library keeps them local, and the list must not hold them.
set(actual "")
foreach(name IN LISTS names)
  if(name MATCHES "^(typeinfo|typeinfo name|vtable) for Q[A-Za-z]*$"
     OR name MATCHES "^(_init|_fini|_edata|_end|__bss_start|_DYNAMIC|_GLOBAL_OFFSET_TABLE_)$"
     OR name MATCHES "^_*(asan|odr_asan|lsan|ubsan|tsan|sanitizer|sancov)")
    continue()
  endif()
  list(APPEND actual "${name}")
endforeach()
list(REMOVE_DUPLICATES actual)
list(SORT actual)

# A standard library instance in the list would be a host-visible copy of
# the standard library: it fails here, whatever the list says.
set(standard "")
foreach(name IN LISTS actual)
  # The name itself in std or __gnu_cxx, after a template's return type or
  # as the subject of type data; not a parameter of one of the library's own.
  if(name MATCHES "^(([^ (<]+|std::[^(]*) )?((typeinfo|typeinfo name|vtable|VTT|guard variable) for )?(std|__gnu_cxx)::")
    list(APPEND standard "${name}")
  endif()
endforeach()
if(standard)
  list(JOIN standard "\n  " text)
  message(FATAL_ERROR "${LIBRARY} exports the standard library's own symbols:\n  ${text}")
endif()

if(UPDATE)
  list(JOIN actual "\n" body)
  file(WRITE ${LIST} "# What the shared library exports, demangled, one symbol a line: the
# exported functions and the methods of the classes that make up its
# interface. The test ExportedSymbols.MatchTheCheckedInList fails on any
# difference; after a change that is meant, write this file anew with
#   cmake --build <build dir> --target update_exported_symbols
${body}
")
  list(LENGTH actual count)
  message(STATUS "${LIST}: ${count} symbols")
  return()
endif()

file(STRINGS ${LIST} listed REGEX "^[^#]")
set(added ${actual})
if(listed)
  list(REMOVE_ITEM added ${listed})
endif()
set(missing ${listed})
if(actual)
  list(REMOVE_ITEM missing ${actual})
endif()
if(added OR missing)
  set(report "")
  if(added)
    list(JOIN added "\n  " text)
    string(APPEND report "exported but not listed:\n  ${text}\n")
  endif()
  if(missing)
    list(JOIN missing "\n  " text)
    string(APPEND report "listed but not exported:\n  ${text}\n")
  endif()
  message(FATAL_ERROR "${LIBRARY} does not export what ${LIST} lists.\n${report}"
    "If the change is meant, write the list anew and commit it:\n"
    "  cmake --build <build dir> --target update_exported_symbols")
endif()
