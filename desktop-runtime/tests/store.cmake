# The local store: the state file, the private-file writer and the device credentials.
korvelant_test(korvelant_store_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/store/private_file_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/store/stored_state_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/store/stored_secrets_test.cpp
  LIBS korvelant_desktop_runtime
  LABEL unit)

# No session bus and no display: the Secret Service is unreachable. GDBus keeps one bus connection
# per process, hence an executable of its own.
korvelant_test(korvelant_store_no_bus_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/store/no_secret_service_test.cpp
  LIBS korvelant_desktop_runtime
  LABEL integration)

# Against a real gnome-keyring, each run in a fresh throwaway keyring from scripts/with-keyring. The
# locked-collection case runs alone, since nothing can unlock that keyring again without a prompt.
if(KORVELANT_TESTS)
  add_executable(korvelant_store_keyring_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/store/keyring_test.cpp)
  target_link_libraries(korvelant_store_keyring_tests
    PRIVATE korvelant_desktop_runtime korvelant_test_support GTest::gtest GTest::gtest_main)
  korvelant_strict(korvelant_store_keyring_tests)
  set(with_keyring ${PROJECT_SOURCE_DIR}/scripts/with-keyring)
  add_test(NAME korvelant_store_keyring_tests
    COMMAND ${with_keyring} $<TARGET_FILE:korvelant_store_keyring_tests> --gtest_filter=-*Locked*)
  add_test(NAME korvelant_store_keyring_locked_tests
    COMMAND ${with_keyring} $<TARGET_FILE:korvelant_store_keyring_tests> --gtest_filter=*Locked*)
  set_tests_properties(korvelant_store_keyring_tests korvelant_store_keyring_locked_tests
    PROPERTIES LABELS integration TIMEOUT 300)
endif()

# The devtool's store commands, checked with stat and secret-tool in a throwaway keyring.
if(KORVELANT_TESTS)
  add_test(NAME korvelant_devtool_store
    COMMAND ${with_keyring} ${PROJECT_SOURCE_DIR}/scripts/test-devtool-store.sh $<TARGET_FILE:korvelant-devtool>)
  set_tests_properties(korvelant_devtool_store PROPERTIES LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
