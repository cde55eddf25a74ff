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
  LIBS korvelant_desktop_runtime korvelant_test_support
  LABEL unit)
