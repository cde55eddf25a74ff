# The service API session against the fake service over real TLS on loopback.
korvelant_test(korvelant_session_api_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/api_session_test.cpp
  LIBS korvelant_desktop_runtime korvelant_fake_service_harness nlohmann_json::nlohmann_json
  LABEL integration)

korvelant_test(korvelant_session_device_name_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/session/device_name_test.cpp
  LIBS korvelant_desktop_runtime
  LABEL unit)
