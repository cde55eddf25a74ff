# The tunnel lease: the answer's reader and timing, then the whole request over real TLS against the
# fake service.
korvelant_test(korvelant_helper_lease_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/lease/lease_response_test.cpp
  LIBS korvelant_helper
  LABEL unit)

korvelant_test(korvelant_helper_lease_https_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/lease/lease_client_test.cpp
  LIBS korvelant_helper korvelant_test_profile korvelant_fake_service_harness
       nlohmann_json::nlohmann_json
  LABEL integration)
