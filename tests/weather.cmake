# The weather service tests call its logic directly and run the built program as a child.
if(TARGET test_weather)
  target_link_libraries(test_weather PRIVATE tolva_weather)
  add_dependencies(test_weather tolva-weather-service)
  target_compile_definitions(test_weather PRIVATE
    TOLVA_WEATHER_SERVICE="$<TARGET_FILE:tolva-weather-service>")
endif()
