# Configures and builds tests/layers/project in BINARY, with PLANT on or off, and checks the outcome:
# a clean build without the planted library; with it, a failed build whose message names each wrong
# include and no allowed one.
foreach(var TOLVA_SOURCE_DIR BINARY PLANT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fixture: ${var} is required")
  endif()
endforeach()

file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${TOLVA_SOURCE_DIR}/tests/layers/project -B ${BINARY} -G Ninja
          -DTOLVA_SOURCE_DIR=${TOLVA_SOURCE_DIR} -DPLANT=${PLANT}
  RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the fixture project did not configure:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY}
                RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE out)

if(NOT PLANT)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "allowed includes failed the build:\n${out}")
  endif()
  return()
endif()

if(built EQUAL 0)
  message(FATAL_ERROR "the build passed although a lower library includes a higher one:\n${out}")
endif()
foreach(want "planted.cpp: #include \"src/upper/upper.hpp\"" "planted.cpp: #include \"src/lower_extra/extra.hpp\""
             "fixture_planted may include only: src/planted, src/lower")
  string(FIND "${out}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the failed build does not name '${want}':\n${out}")
  endif()
endforeach()
string(FIND "${out}" "#include \"src/lower/lower.hpp\"" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "an allowed include was reported:\n${out}")
endif()
# The check runs before the compiler: the planted source was never compiled.
string(FIND "${out}" "planted.cpp.o" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the planted source was compiled before the check stopped the build:\n${out}")
endif()
