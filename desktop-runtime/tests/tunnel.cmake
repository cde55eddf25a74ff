# The tunnel client: the state rules and the session task on loopback (unit), and, as user 65534,
# the request file, the helper launch through a fake pkexec and the session start against a helper
# played by the test (root: it needs root to become that user).
set(tunnel_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/tunnel)

korvelant_test(korvelant_tunnel_tests
  SOURCES ${tunnel_test_dir}/state_test.cpp
          ${tunnel_test_dir}/session_test.cpp
  LIBS korvelant_desktop_runtime korvelant_test_support ZLIB::ZLIB
  LABEL unit)

korvelant_test(korvelant_tunnel_nobody_tests
  SOURCES ${tunnel_test_dir}/as_nobody.cpp
          ${tunnel_test_dir}/request_file_test.cpp
          ${tunnel_test_dir}/launch_test.cpp
          ${tunnel_test_dir}/start_test.cpp
  LIBS korvelant_desktop_runtime korvelant_test_support ZLIB::ZLIB
  LABEL root)

foreach(tunnel_test IN ITEMS korvelant_tunnel_tests korvelant_tunnel_nobody_tests)
  if(TARGET ${tunnel_test})
    target_include_directories(${tunnel_test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_compile_definitions(${tunnel_test} PRIVATE KORVELANT_FAKE_PKEXEC="${tunnel_test_dir}/fake_pkexec.py")
    target_compile_options(${tunnel_test} PRIVATE -Wno-missing-field-initializers)
  endif()
endforeach()

# End to end: korvelant-devtool session start as user 65534 through the real pkexec and a private
# polkit in a fresh network namespace, against a fake helper that speaks the wire format by itself
# and against the real helper, which finds no network there.
if(KORVELANT_TESTS)
  find_program(KORVELANT_PYTHON3 python3 REQUIRED)
  add_test(NAME korvelant_tunnel_e2e
           COMMAND ${KORVELANT_PYTHON3} ${tunnel_test_dir}/e2e_test.py $<TARGET_FILE:korvelant-devtool>
                   ${PROJECT_SOURCE_DIR}/scripts/with-polkit ${tunnel_test_dir}/fake_helper.py
                   ${PROJECT_SOURCE_DIR}/tunnel-helper/tests/session/control_wire.py
                   $<TARGET_FILE:korvelant-network-helper> ${KORVELANT_API_BASE_URL})
  set_tests_properties(korvelant_tunnel_e2e PROPERTIES LABELS "root;e2e" SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()
