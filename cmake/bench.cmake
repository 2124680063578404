# The benchmark programs of bench/, built only when asked (scripts/bench builds them in build/bench).
option(TOLVA_BENCH "build the benchmark programs of bench/" OFF)
if(TOLVA_BENCH)
  add_subdirectory(${CMAKE_SOURCE_DIR}/bench ${CMAKE_BINARY_DIR}/bench)
endif()
