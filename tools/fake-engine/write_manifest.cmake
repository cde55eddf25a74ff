# Writes OUTPUT: an engine manifest of the pinned version whose Linux engine is ENGINE, by digest.
file(SHA256 ${ENGINE} digest)
set(zeros "0000000000000000000000000000000000000000000000000000000000000000")
file(WRITE ${OUTPUT}
  "{\"version\":\"1.14.4\",\"engines\":{\"x86_64-unknown-linux-gnu\":{"
  "\"url\":\"https://github.com/SagerNet/sing-box/releases/download/v1.14.4/sing-box-1.14.4-linux-amd64.tar.gz\","
  "\"archive_sha256\":\"${zeros}\",\"archive_entry\":\"sing-box-1.14.4-linux-amd64/sing-box\","
  "\"binary_sha256\":\"${digest}\"}}}\n")
