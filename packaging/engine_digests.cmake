# The engine manifest's Linux engine and the digest check, shared by the configure step and
# engine_from_archive.cmake.

# Sets korvelant_engine_archive_entry, korvelant_engine_archive_sha256 and
# korvelant_engine_binary_sha256 in the caller from the manifest's Linux engine.
function(korvelant_linux_engine manifest)
  file(READ "${manifest}" text)
  foreach(field IN ITEMS archive_entry archive_sha256 binary_sha256)
    string(JSON value ERROR_VARIABLE error GET "${text}" engines x86_64-unknown-linux-gnu ${field})
    if(error)
      message(FATAL_ERROR "${manifest}: the Linux engine has no ${field}: ${error}")
    endif()
    set(korvelant_engine_${field} "${value}" PARENT_SCOPE)
  endforeach()
endfunction()

# Stops unless the SHA-256 `actual` of the file `what` names is `expected`, naming both.
function(korvelant_require_sha256 what actual expected manifest)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}: SHA-256 ${actual}, but the engine manifest ${manifest} names ${expected}")
  endif()
endfunction()
