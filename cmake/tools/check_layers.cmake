# Include-direction check for one library, run with `cmake -P`.
#
#   -DLIBRARY=name        the library's target name, for the message
#   -DDIR=folder          the library's source folder (absolute)
#   -DALLOWED=a|b|c       include prefixes the library may use: its own folder and those of the libraries it
#                         declares as dependencies (paths relative to the repository root)
#   -DSTAMP=file          written when every include is allowed (optional)
#
# Every `#include "x/..."` in a .cpp or .hpp below DIR must start with one of the ALLOWED prefixes. An include
# without a folder ("generated.hpp") is a generated header of the build and is not checked. A library that
# includes a header of a library it does not declare fails here, so the build stops before it compiles.

foreach(var LIBRARY DIR ALLOWED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_layers: ${var} is required")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "check_layers: ${DIR} is not a folder")
endif()

string(REPLACE "|" ";" allowed "${ALLOWED}")
file(GLOB_RECURSE sources "${DIR}/*.cpp" "${DIR}/*.hpp")
list(SORT sources)

set(violations "")
foreach(source ${sources})
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
    set(ok FALSE)
    foreach(prefix ${allowed})
      string(FIND "${included}" "${prefix}/" at)
      if(at EQUAL 0)
        set(ok TRUE)
        break()
      endif()
    endforeach()
    if(NOT ok)
      file(RELATIVE_PATH shown "${DIR}" "${source}")
      string(APPEND violations "\n  ${shown}: #include \"${included}\"")
    endif()
  endforeach()
endforeach()

if(violations)
  string(REPLACE ";" ", " shown_allowed "${allowed}")
  message(FATAL_ERROR "${LIBRARY} includes headers of libraries it does not depend on:${violations}\n"
                      "${LIBRARY} may include only: ${shown_allowed}")
endif()
if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
