# Default routes and the interface check: parsers on text fixtures, then the real tables of a fresh
# network namespace (as root, under scripts/with-netns).
korvelant_test(korvelant_helper_routes_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/platform/routes_test.cpp
  LIBS korvelant_helper
  LABEL unit)

add_executable(korvelant_helper_netns_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/platform/netns_test.cpp)
target_link_libraries(korvelant_helper_netns_tests PRIVATE korvelant_helper korvelant_test_support
                                                           GTest::gtest GTest::gtest_main)
korvelant_strict(korvelant_helper_netns_tests)
add_test(NAME korvelant_helper_netns_tests
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-netns $<TARGET_FILE:korvelant_helper_netns_tests>)
set_tests_properties(korvelant_helper_netns_tests PROPERTIES LABELS root SKIP_RETURN_CODE 77 TIMEOUT 120)
