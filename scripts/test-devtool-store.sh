#!/usr/bin/env bash
# The devtool's store commands against a throwaway keyring, checked the way a reviewer would: with
# stat and secret-tool. Run through scripts/with-keyring:
#   scripts/with-keyring scripts/test-devtool-store.sh build/dev/tools/korvelant-devtool
set -euo pipefail

devtool="$1"
if [ -z "${KORVELANT_KEYRING_HARNESS:-}" ]; then
  echo "run through scripts/with-keyring" >&2
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dir="$work/korvelant"
lookup=(secret-tool lookup service local.korvelant.desktop account device_credentials)

. "$(dirname "$0")/test-lib.sh"
expect_eq() {
  [ "$1" = "$2" ] || fail "$3: got [$1], expected [$2]"
}

# The defaults, written into a directory that existed with wider permissions.
mkdir -m 0755 "$dir"
"$devtool" store save-state --dir "$dir" >/dev/null
expect_eq "$(stat -c '%a' "$dir")" 700 "directory mode"
expect_eq "$(stat -c '%a %s' "$dir/config.json")" "600 202" "config.json mode and size"
expect_eq "$("$devtool" store load-state --dir "$dir")" "$(cat "$dir/config.json")" "load-state"

"$devtool" store save-state --dir "$dir" --relay-port 443 --account-email ana@example.com >/dev/null
grep -q '"relay_port": 443,' "$dir/config.json" || fail "relay_port not saved"

# Credentials go to the Secret Service only.
printf '{"device_token":"old","lease_token":null}' >"$dir/credentials.json"
chmod 0600 "$dir/credentials.json"
saved="$("$devtool" store save-secrets --dir "$dir" --device-token dev-1 --lease-token null)"
expect_eq "$saved" '{"device_token":"dev-1","lease_token":null}' "save-secrets output"
expect_eq "$("${lookup[@]}")" "$saved" "Secret Service entry"
[ ! -e "$dir/credentials.json" ] || fail "credentials.json left behind"
expect_eq "$("$devtool" store load-secrets --dir "$dir")" "$saved" "load-secrets"

"$devtool" store delete-secrets --dir "$dir" >/dev/null
if "${lookup[@]}" >/dev/null 2>&1; then fail "entry left after delete-secrets"; fi
expect_eq "$("$devtool" store load-secrets --dir "$dir")" '{"device_token":null,"lease_token":null}' "after delete"

# A failed save answers its error as JSON with status 1.
touch "$work/plain"
status=0
out="$("$devtool" store save-state --dir "$work/plain/korvelant")" || status=$?
expect_eq "$status" 1 "failed save status"
case "$out" in '{"error":"Io('*) ;; *) fail "failed save output: $out" ;; esac

echo "devtool store: all checks passed"
