# Writes OUTPUT: the stand-in engine script SCRIPT with the certificate CERTIFICATE and the key KEY
# (PEM files) in place of its two empty slots.
file(READ ${SCRIPT} script)
file(READ ${CERTIFICATE} certificate)
file(READ ${KEY} key)
foreach(slot IN ITEMS "EMBEDDED_CERTIFICATE = None" "EMBEDDED_KEY = None")
  string(FIND "${script}" "${slot}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${SCRIPT} has no slot `${slot}`")
  endif()
endforeach()
string(REPLACE "EMBEDDED_CERTIFICATE = None" "EMBEDDED_CERTIFICATE = \"\"\"${certificate}\"\"\"" script "${script}")
string(REPLACE "EMBEDDED_KEY = None" "EMBEDDED_KEY = \"\"\"${key}\"\"\"" script "${script}")
file(WRITE ${OUTPUT} "${script}")
