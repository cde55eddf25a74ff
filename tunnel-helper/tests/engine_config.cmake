# The engine configuration and the secret texts kept from its diagnostics.
korvelant_test(korvelant_helper_engine_config_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/engine_config_test.cpp
  LIBS korvelant_helper nlohmann_json::nlohmann_json
  LABEL unit)
if(TARGET korvelant_helper_engine_config_tests)
  target_compile_definitions(korvelant_helper_engine_config_tests PRIVATE
    KORVELANT_ENGINE_CONFIG_GOLDEN="${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/data/engine-config.json")
endif()
