# The include-direction check of the build, on a small project of its own: allowed includes build, a
# lower library that includes a higher one fails the build.
foreach(plant OFF ON)
  add_test(NAME layers.plant_${plant}
           COMMAND ${CMAKE_COMMAND} -DTOLVA_SOURCE_DIR=${CMAKE_SOURCE_DIR}
                   -DBINARY=${CMAKE_BINARY_DIR}/layers_fixture_${plant} -DPLANT=${plant}
                   -P ${CMAKE_SOURCE_DIR}/tests/layers/run_fixture.cmake)
endforeach()
