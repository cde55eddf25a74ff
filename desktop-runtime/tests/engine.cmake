# Engine provisioning: archive readers, install, download and repair. The engine code's own
# libraries are linked here so this area needs no change to the library's shared definition.
target_link_libraries(korvelant_desktop_runtime PRIVATE ZLIB::ZLIB Boost::url)

korvelant_test(korvelant_engine_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/archive_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/install_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/download_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/repair_test.cpp
  LIBS korvelant_desktop_runtime korvelant_test_support ZLIB::ZLIB
  LABEL unit)

# Permission cases: they switch to an unprivileged user and use a private mount namespace.
korvelant_test(korvelant_engine_root_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/root_test.cpp
  LIBS korvelant_desktop_runtime ZLIB::ZLIB
  LABEL root)

# The download and repair over the real HTTPS client against the fake service.
korvelant_test(korvelant_engine_https_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/https_test.cpp
  LIBS korvelant_desktop_runtime korvelant_fake_service_harness ZLIB::ZLIB
  LABEL integration)

foreach(engine_test korvelant_engine_tests korvelant_engine_root_tests korvelant_engine_https_tests)
  if(TARGET ${engine_test})
    target_include_directories(${engine_test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    # The tests build records with designated initializers that leave the rest at their defaults.
    target_compile_options(${engine_test} PRIVATE -Wno-missing-field-initializers)
  endif()
endforeach()
