#!/usr/bin/env bash
# Takes the engine out of release archives with packaging/engine_from_archive.cmake, as the package
# build does: files that are not the manifest's archive, or whose engine is not the manifest's,
# stop it with the file and both digests and leave nothing behind; the stand-in packed as the
# release archive, with a manifest naming its digests, comes out byte for byte and 0755.
# Usage: engine_from_archive_test.sh CMAKE SCRIPT DEVTOOL STAND_IN EMBEDDED_MANIFEST ARCHIVE MANIFEST
set -euo pipefail
cmake=$1 script=$2 devtool=$3 stand_in=$4 embedded=$5 archive=$6 manifest=$7
. "$(dirname "$0")/../../scripts/test-lib.sh"

# A strict umask: the engine must come out 0755 whatever the umask of the build.
umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sha() { sha256sum "$1" | cut -d' ' -f1; }
linux_digest() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["engines"]["x86_64-unknown-linux-gnu"][sys.argv[2]])' "$1" "$2"
}
# CMake wraps its messages: the log keeps them with every run of white space made one space.
take() {
  local rc=0
  "$cmake" -DMANIFEST="$1" -DARCHIVE="$2" -DDEVTOOL="$devtool" -DOUTPUT="$work/out/sing-box" -P "$script" \
    >"$work/raw-log" 2>&1 || rc=$?
  tr -s ' \n' ' ' <"$work/raw-log" >"$work/log"
  return "$rc"
}

[ "$(stat -c %s "$manifest")" = "$(stat -c %s "$embedded")" ] || fail "the test manifest changed size"
[ "$(linux_digest "$manifest" archive_sha256)" = "$(sha "$archive")" ] || fail "the test manifest's archive digest"
[ "$(linux_digest "$manifest" binary_sha256)" = "$(sha "$stand_in")" ] || fail "the test manifest's binary digest"

# The test manifest with another binary digest: the archive passes, the engine in it does not.
other_binary=$(printf 'another engine' | sha256sum | cut -d' ' -f1)
sed "s/$(sha "$stand_in")/$other_binary/" "$manifest" >"$work/other-binary.json"
printf 'not an engine archive\n' >"$work/throwaway.tar.gz"

# name | manifest | archive | what the message names | its digest | the manifest's digest
cases=(
  "throwaway file, embedded manifest|$embedded|$work/throwaway.tar.gz|$work/throwaway.tar.gz|$(sha "$work/throwaway.tar.gz")|$(linux_digest "$embedded" archive_sha256)"
  "throwaway file, the archive's manifest|$manifest|$work/throwaway.tar.gz|$work/throwaway.tar.gz|$(sha "$work/throwaway.tar.gz")|$(sha "$archive")"
  "the right archive, another engine named|$work/other-binary.json|$archive|$archive: $(linux_digest "$embedded" archive_entry)|$(sha "$stand_in")|$other_binary"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name case_manifest case_archive named actual expected <<<"$row"
  rm -rf "$work/out" && mkdir "$work/out"
  take "$case_manifest" "$case_archive" && fail "$name: taken"
  grep -qF "$named: SHA-256 $actual, but the engine manifest $case_manifest names $expected" "$work/log" ||
    fail "$name: the message does not name the file and both digests: $(cat "$work/log")"
  [ -z "$(ls -A "$work/out")" ] || fail "$name: left $(ls -A "$work/out")"
done

# The right pair: the stand-in comes out whole, in place of what was there.
rm -rf "$work/out" && mkdir "$work/out"
printf 'old' >"$work/out/sing-box"
chmod 0600 "$work/out/sing-box"
take "$manifest" "$archive" || fail "the stand-in's archive: $(cat "$work/log")"
cmp -s "$stand_in" "$work/out/sing-box" || fail "the engine taken out differs from the stand-in"
[ "$(stat -c %a "$work/out/sing-box")" = 755 ] || fail "the engine is $(stat -c %a "$work/out/sing-box"), not 755"
[ "$(ls -A "$work/out")" = sing-box ] || fail "left beside the engine: $(ls -A "$work/out")"

echo "engine_from_archive_test: ok"
