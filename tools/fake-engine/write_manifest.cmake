# Writes OUTPUT: the embedded engine manifest MANIFEST with the Linux engine's binary digest set to
# ENGINE's and, when ARCHIVE is given, its archive digest set to ARCHIVE's. Only those 64 characters
# each change: the text keeps its size, its URLs and the other digests.
file(READ ${MANIFEST} text)
string(FIND "${text}" "\"x86_64-unknown-linux-gnu\"" linux)
if(linux EQUAL -1)
  message(FATAL_ERROR "${MANIFEST} names no Linux engine")
endif()

# Puts `digest` in place of the Linux engine's value of `key` in `text`.
function(set_linux_digest key digest)
  string(SUBSTRING "${text}" ${linux} -1 linux_onwards)
  string(REGEX MATCH "^[^}]*\"${key}\": *\"" before_digest "${linux_onwards}")
  if(before_digest STREQUAL "")
    message(FATAL_ERROR "${MANIFEST}: the Linux engine has no ${key}")
  endif()
  string(LENGTH "${before_digest}" offset)
  math(EXPR start "${linux} + ${offset}")
  math(EXPR after "${start} + 64")
  string(SUBSTRING "${text}" 0 ${start} head)
  string(SUBSTRING "${text}" ${after} -1 tail)
  set(text "${head}${digest}${tail}" PARENT_SCOPE)
endfunction()

file(SHA256 ${ENGINE} binary_digest)
set_linux_digest(binary_sha256 ${binary_digest})
if(DEFINED ARCHIVE)
  file(SHA256 ${ARCHIVE} archive_digest)
  set_linux_digest(archive_sha256 ${archive_digest})
endif()
file(WRITE ${OUTPUT} "${text}")
