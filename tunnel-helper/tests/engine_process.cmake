# Engine staging and the engine process, as root, with small shell engines of the tests' own.
korvelant_test(korvelant_engine_process_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/staging_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/process_test.cpp
  LIBS korvelant_helper korvelant_test_support
  LABEL root)
if(TARGET korvelant_engine_process_tests)
  target_compile_options(korvelant_engine_process_tests PRIVATE -Wno-missing-field-initializers)
endif()
