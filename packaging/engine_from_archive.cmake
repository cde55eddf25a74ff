# Takes the sing-box engine out of its published release archive, as the package carries it:
#   cmake -DMANIFEST=<engine manifest> -DARCHIVE=<release .tar.gz> -DDEVTOOL=<korvelant-devtool>
#         -DOUTPUT=<file> -P engine_from_archive.cmake
# The archive must have the manifest's Linux archive digest, and the entry the manifest names, read
# by the engine repair's own archive reader, its binary digest. Only then is OUTPUT written (0755);
# any mismatch stops with the file and both digests, and leaves nothing behind.
foreach(name IN ITEMS MANIFEST ARCHIVE DEVTOOL OUTPUT)
  if("${${name}}" STREQUAL "")
    message(FATAL_ERROR "usage: cmake -DMANIFEST=F -DARCHIVE=F -DDEVTOOL=F -DOUTPUT=F -P engine_from_archive.cmake")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/engine_digests.cmake)

korvelant_linux_engine("${MANIFEST}")
if(NOT EXISTS "${ARCHIVE}" OR IS_DIRECTORY "${ARCHIVE}")
  message(FATAL_ERROR "${ARCHIVE}: no such file")
endif()
file(SHA256 "${ARCHIVE}" archive_sha256)
korvelant_require_sha256("${ARCHIVE}" "${archive_sha256}" "${korvelant_engine_archive_sha256}" "${MANIFEST}")

# The devtool writes only a new file; the finished one replaces OUTPUT in one step.
set(partial "${OUTPUT}.partial")
file(REMOVE "${partial}")
execute_process(COMMAND "${DEVTOOL}" engine extract --archive "${ARCHIVE}" --entry "${korvelant_engine_archive_entry}"
                        --out "${partial}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  file(REMOVE "${partial}")
  message(FATAL_ERROR "${ARCHIVE}: ${korvelant_engine_archive_entry} could not be taken out (${status}): ${output}")
endif()
file(SHA256 "${partial}" binary_sha256)
if(NOT binary_sha256 STREQUAL korvelant_engine_binary_sha256)
  file(REMOVE "${partial}")
endif()
korvelant_require_sha256("${ARCHIVE}: ${korvelant_engine_archive_entry}" "${binary_sha256}"
                         "${korvelant_engine_binary_sha256}" "${MANIFEST}")
file(CHMOD "${partial}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
file(RENAME "${partial}" "${OUTPUT}")
