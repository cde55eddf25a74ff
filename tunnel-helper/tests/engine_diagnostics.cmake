# The engine's error-output diagnostics: classification, native codes, the sanitiser, the ranking
# and the reader on a real pipe.
korvelant_test(korvelant_engine_diagnostics_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_diagnostics/classify_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_diagnostics/reader_test.cpp
  LIBS korvelant_helper
  LABEL unit)
