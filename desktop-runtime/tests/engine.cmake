# Engine provisioning: archive readers, install, download and repair. The engine code's own
# libraries are linked here so this area needs no change to the library's shared definition.
target_link_libraries(korvelant_desktop_runtime PRIVATE ZLIB::ZLIB Boost::url)

korvelant_test(korvelant_engine_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/archive_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/install_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/download_test.cpp
  LIBS korvelant_desktop_runtime ZLIB::ZLIB
  LABEL unit)
target_include_directories(korvelant_engine_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
# The tests build records with designated initializers that leave the rest at their defaults.
target_compile_options(korvelant_engine_tests PRIVATE -Wno-missing-field-initializers)
