# The tunnel probes: the bytes on the wire (unit) and runs against local sockets.
korvelant_test(korvelant_probe_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/probe/wire_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/probe/local_test.cpp
  LIBS korvelant_helper korvelant_test_support
  LABEL unit)
target_compile_options(korvelant_probe_tests PRIVATE -Wno-missing-field-initializers)
