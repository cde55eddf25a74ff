# The session's first phase and control channel: request file, command line, handshake, events.
korvelant_test(korvelant_helper_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/request_file_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/session_test.cpp
  LIBS korvelant_helper
  LABEL root)

# The real programs, run as root, against a desktop program played by a script that shares no code
# with ours: the shipped helper with the built-in base, and the test-profile helper with its own. Each
# must refuse the other's base before it connects anywhere.
add_test(NAME korvelant_helper_e2e
         COMMAND ${KORVELANT_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/fake_desktop.py
                 $<TARGET_FILE:korvelant-network-helper> ${KORVELANT_API_BASE_URL}
                 --refused-base https://localhost:18443
                 $<$<BOOL:${KORVELANT_SANITIZE}>:sanitized>)
add_test(NAME korvelant_helper_testprofile_e2e
         COMMAND ${KORVELANT_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/fake_desktop.py
                 $<TARGET_FILE:korvelant-network-helper-testprofile> https://localhost:18443
                 --refused-base ${KORVELANT_API_BASE_URL}
                 $<$<BOOL:${KORVELANT_SANITIZE}>:sanitized>)
set_tests_properties(korvelant_helper_e2e korvelant_helper_testprofile_e2e
                     PROPERTIES LABELS "root;e2e" SKIP_RETURN_CODE 77 TIMEOUT 180)
