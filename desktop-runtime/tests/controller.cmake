# The controller, on its real runtime threads with test doubles at its seams.
korvelant_test(korvelant_controller_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/snapshot_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/pairing_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/startup_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/lease_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/policy_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/portal_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/publication_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/tunnel_failure_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/upkeep_test.cpp
  LIBS korvelant_desktop_runtime korvelant_test_support
  LABEL unit)

# The devtool's controller driver against the fake service, in a throwaway keyring.
if(KORVELANT_TESTS)
  add_test(NAME korvelant_devtool_controller
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring ${PROJECT_SOURCE_DIR}/scripts/test-devtool-controller.sh
            $<TARGET_FILE:korvelant-devtool> $<TARGET_FILE:korvelant-fake-service>)
  set_tests_properties(korvelant_devtool_controller PROPERTIES LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 120)
  # The runtime loop headless on the driver's clock, with the scripted privileged session and a fake
  # Discord; in its own PID namespace, but its Discord is still seen by scans of the whole machine.
  add_test(NAME korvelant_devtool_runtime
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-devtool-runtime.sh $<TARGET_FILE:korvelant-devtool>
            $<TARGET_FILE:korvelant-fake-service> $<TARGET_FILE:korvelant-fake-discord>)
  set_tests_properties(korvelant_devtool_runtime PROPERTIES LABELS "root;integration" SKIP_RETURN_CODE 77 TIMEOUT 120
                       RESOURCE_LOCK discord_processes)
endif()

# The Discord steps, the exit paths, sign-out and diagnostics against the scripted platform.
korvelant_test(korvelant_controller_discord_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/discord_outcome_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/discord_setup_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/restart_upkeep_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/exit_paths_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/sign_out_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/diagnostics_test.cpp
  LIBS korvelant_desktop_runtime korvelant_test_support
  LABEL unit)
if(TARGET korvelant_controller_discord_tests)
  # Cases name only the fields they change and keep the defaults of the rest.
  target_compile_options(korvelant_controller_discord_tests PRIVATE -Wno-missing-field-initializers)
endif()

# The same steps with the Linux platform adapter and real processes of the fake Discord client.
korvelant_test(korvelant_controller_process_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/controller/discord_process_test.cpp
  LIBS korvelant_desktop_runtime korvelant_test_support
  LABEL integration)
if(TARGET korvelant_controller_process_tests)
  target_compile_definitions(korvelant_controller_process_tests PRIVATE
    KORVELANT_FAKE_DISCORD="$<TARGET_FILE:korvelant-fake-discord>")
  add_dependencies(korvelant_controller_process_tests korvelant-fake-discord)
  # A scan of /proc sees every Discord of the user, so suites that start them never overlap.
  set_tests_properties(korvelant_controller_process_tests PROPERTIES RESOURCE_LOCK discord_processes)
endif()
