# The session's first phase and control channel: request file, command line, handshake, events.
korvelant_test(korvelant_helper_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/request_file_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/session_test.cpp
  LIBS korvelant_helper
  LABEL root)

# The real programs, run as root in a private network, against a desktop program played by a script
# that shares no code with ours: the shipped helper with the built-in base, and the test-profile
# helper with its own. Each must refuse the other's base before it connects anywhere.
add_test(NAME korvelant_helper_e2e
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-netns ${KORVELANT_PYTHON3}
                 ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/fake_desktop.py
                 $<TARGET_FILE:korvelant-network-helper> ${KORVELANT_API_BASE_URL}
                 --refused-base ${KORVELANT_TEST_PROFILE_API_BASE_URL}
                 $<$<BOOL:${KORVELANT_SANITIZE}>:sanitized>)
add_test(NAME korvelant_helper_testprofile_e2e
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-netns ${KORVELANT_PYTHON3}
                 ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/fake_desktop.py
                 $<TARGET_FILE:korvelant-network-helper-testprofile> ${KORVELANT_TEST_PROFILE_API_BASE_URL}
                 --refused-base ${KORVELANT_API_BASE_URL}
                 $<$<BOOL:${KORVELANT_SANITIZE}>:sanitized>)
set_tests_properties(korvelant_helper_e2e korvelant_helper_testprofile_e2e
                     PROPERTIES LABELS "root;e2e" SKIP_RETURN_CODE 77 TIMEOUT 180)

# The supervisor driven through scripted tunnel calls with small limits, and as root one staging it
# gives up on.
korvelant_test(korvelant_supervisor_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/supervisor_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/session_loop_test.cpp
  LIBS korvelant_helper korvelant_test_support
  LABEL root)
if(TARGET korvelant_supervisor_tests)
  target_include_directories(korvelant_supervisor_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/session)
endif()

# Whole sessions of the test-profile helper with the stand-in engine beside it, each in a private
# network and a fresh noexec /run, against a script that plays the desktop program and the service.
add_test(NAME korvelant_helper_session_e2e
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-netns ${KORVELANT_PYTHON3}
                 ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/session_e2e.py
                 ${CMAKE_CURRENT_BINARY_DIR}/test-profile/profile.json
                 $<$<BOOL:${KORVELANT_SANITIZE}>:sanitized>)
set_tests_properties(korvelant_helper_session_e2e PROPERTIES LABELS "root;e2e" SKIP_RETURN_CODE 77 TIMEOUT 300)
