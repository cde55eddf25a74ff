# Writes a header holding the bytes of INPUT as `k_embedded_bytes` (or `<NAME>_bytes` and
# `<NAME>_size` when NAME is given, for a unit that embeds two files), after checking the file's size
# against EXPECTED_SIZE when given. The names have internal linkage: several files are embedded
# under the same names, each in its own translation unit, and must never be merged by the linker.
if(NOT DEFINED NAME)
  set(NAME k_embedded)
endif()
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
if(DEFINED EXPECTED_SIZE AND NOT size EQUAL EXPECTED_SIZE)
  message(FATAL_ERROR "${INPUT} is ${size} bytes, expected ${EXPECTED_SIZE}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#pragma once\n#include <cstddef>\n"
  "static constexpr unsigned char ${NAME}_bytes[] = {${bytes}};\n"
  "static constexpr std::size_t ${NAME}_size = ${size};\n"
  "static_assert(sizeof ${NAME}_bytes == ${NAME}_size);\n")
