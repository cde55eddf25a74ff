# The engine configuration and the secret texts kept from its diagnostics.
korvelant_test(korvelant_helper_engine_config_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/engine_config_test.cpp
  LIBS korvelant_helper
  LABEL unit)
