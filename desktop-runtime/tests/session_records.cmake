korvelant_test(korvelant_session_records_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/records_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/version_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/client_policy_apply_test.cpp
  LIBS korvelant_desktop_runtime
  LABEL unit)
