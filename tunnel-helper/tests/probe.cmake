# The tunnel probes: the bytes on the wire (unit) and runs against local sockets.
korvelant_test(korvelant_probe_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/probe/wire_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/probe/local_test.cpp
  LIBS korvelant_helper korvelant_test_support
  LABEL unit)
target_compile_options(korvelant_probe_tests PRIVATE -Wno-missing-field-initializers)

# The probes against the stand-in engine built beside the test-profile helper, staged and started as
# the supervisor does it, as root in a network namespace with only loopback.
add_executable(korvelant_probe_stand_in_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/probe/stand_in_test.cpp)
target_link_libraries(korvelant_probe_stand_in_tests PRIVATE korvelant_helper korvelant_test_profile
                                                             korvelant_test_support nlohmann_json::nlohmann_json
                                                             GTest::gtest GTest::gtest_main)
target_compile_definitions(korvelant_probe_stand_in_tests PRIVATE
  KORVELANT_TEST_PROFILE_DIR="$<TARGET_FILE_DIR:korvelant-fake-engine>")
korvelant_strict(korvelant_probe_stand_in_tests)
add_dependencies(korvelant_probe_stand_in_tests korvelant-fake-engine)
add_test(NAME korvelant_probe_stand_in_tests
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-netns $<TARGET_FILE:korvelant_probe_stand_in_tests>)
set_tests_properties(korvelant_probe_stand_in_tests PROPERTIES LABELS "root;e2e" SKIP_RETURN_CODE 77 TIMEOUT 300)
