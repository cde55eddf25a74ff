# Settings every target of ours shares: our warnings, errors under KORVELANT_WERROR, and no GNU
# extensions.
function(korvelant_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(KORVELANT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # g++ 12 reports overlapping copies inside std::string's own code at -O2 and above where there
  # are none (its bug 105329); the warning says nothing about our code there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# A library of ours with the usual layout: include/ public, src/ private.
function(korvelant_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  korvelant_strict(${target})
endfunction()

# A GoogleTest executable registered with CTest under one label, with the shared fixtures of
# korvelant/testing/ (core/tests/support) on its include path. LAUNCHER runs it inside a harness
# script (scripts/with-display, …).
function(korvelant_test target)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS;LAUNCHER" ${ARGN})
  if(NOT KORVELANT_TESTS)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} korvelant_test_support
                                          GTest::gtest GTest::gmock GTest::gtest_main)
  korvelant_strict(${target})
  add_test(NAME ${target} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${target}>)
  set_tests_properties(${target} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

if(KORVELANT_TESTS)
  find_package(GTest REQUIRED)
endif()

# A libFuzzer target for one reader of outside input: SOURCES define LLVMFuzzerTestOneInput
# (korvelant/fuzz/fuzz.hpp declares it). With KORVELANT_FUZZ it is a libFuzzer executable whose CTest test (label
# fuzz) runs RUNS inputs from the seeds in fuzz/corpus/NAME/ (and fuzz/corpus/NAME.dict when there
# is one); otherwise, with the tests on, NAME_replay feeds each seed to the same entry, so every
# dev run replays the seeds and the crashes kept among them.
add_library(korvelant_fuzz_support INTERFACE)
target_include_directories(korvelant_fuzz_support INTERFACE ${PROJECT_SOURCE_DIR}/fuzz/include)
if(KORVELANT_FUZZ)
  add_custom_target(korvelant_fuzz)
endif()
if(KORVELANT_TESTS AND NOT KORVELANT_FUZZ)
  add_library(korvelant_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(korvelant_fuzz_replay_main PRIVATE korvelant_fuzz_support)
  korvelant_strict(korvelant_fuzz_replay_main)
endif()
function(korvelant_fuzz_target name)
  cmake_parse_arguments(ARG "" "RUNS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  set(seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name} has no seed folder ${seeds}")
  endif()
  if(KORVELANT_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} korvelant_fuzz_support)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    korvelant_strict(${name})
    add_dependencies(korvelant_fuzz ${name})
    set(dict ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}.dict)
    if(NOT EXISTS ${dict})
      set(dict "")
    endif()
    add_test(NAME ${name}
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzz-target $<TARGET_FILE:${name}> ${PROJECT_BINARY_DIR}
                     ${ARG_RUNS} ${ARG_MAX_LEN} ${seeds} ${dict})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
  elseif(KORVELANT_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES})
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS} korvelant_fuzz_support korvelant_fuzz_replay_main)
    korvelant_strict(${name}_replay)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${seeds})
    set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

# The two shipped programs sit side by side in bin/ of every build tree, as they are installed: the
# desktop program starts the helper it finds beside its own executable. Both are real files that no
# one but their owner may write, whatever the umask of the build (the desktop program refuses a
# helper that group or others could have changed).
function(korvelant_shipped_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  add_custom_command(TARGET ${target} POST_BUILD COMMAND chmod go-w $<TARGET_FILE:${target}> VERBATIM)
endfunction()
