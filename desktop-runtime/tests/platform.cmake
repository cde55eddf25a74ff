# The Linux platform adapter: parsers, fingerprint and launcher rules (unit), and the scan, safe
# stop and launches against real processes of the fake Discord client (integration).
set(platform_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/platform)

korvelant_test(korvelant_platform_tests
  SOURCES ${platform_test_dir}/parsers_test.cpp
          ${platform_test_dir}/fingerprint_test.cpp
          ${platform_test_dir}/launcher_test.cpp
  LIBS korvelant_desktop_runtime korvelant_test_support
  LABEL unit)

korvelant_test(korvelant_platform_process_tests
  SOURCES ${platform_test_dir}/scan_test.cpp
          ${platform_test_dir}/stop_test.cpp
          ${platform_test_dir}/launch_test.cpp
  LIBS korvelant_desktop_runtime
  LABEL integration)

foreach(platform_test IN ITEMS korvelant_platform_tests korvelant_platform_process_tests)
  if(TARGET ${platform_test})
    target_compile_definitions(${platform_test} PRIVATE
      KORVELANT_FAKE_DISCORD="$<TARGET_FILE:korvelant-fake-discord>")
    add_dependencies(${platform_test} korvelant-fake-discord)
    # A scan of /proc sees every Discord of the user, so suites that start them never overlap.
    set_tests_properties(${platform_test} PROPERTIES RESOURCE_LOCK discord_processes)
    # Cases name only the fields they change and keep the defaults of the rest.
    target_compile_options(${platform_test} PRIVATE -Wno-missing-field-initializers)
  endif()
endforeach()

# The devtool's discord commands as root in private mount and PID namespaces.
korvelant_test(korvelant_platform_e2e_tests
  SOURCES ${platform_test_dir}/e2e_test.cpp
  LIBS korvelant_desktop_runtime
  LABEL e2e)
if(TARGET korvelant_platform_e2e_tests)
  target_compile_definitions(korvelant_platform_e2e_tests PRIVATE
    KORVELANT_FAKE_DISCORD="$<TARGET_FILE:korvelant-fake-discord>"
    KORVELANT_DEVTOOL="$<TARGET_FILE:korvelant-devtool>")
  set_property(TEST korvelant_platform_e2e_tests APPEND PROPERTY LABELS root)
  # Its namespaces' Discords are visible to every other scan of /proc.
  set_tests_properties(korvelant_platform_e2e_tests PROPERTIES RESOURCE_LOCK discord_processes)
  add_dependencies(korvelant_platform_e2e_tests korvelant-fake-discord korvelant-devtool)
endif()
