#!/usr/bin/env bash
# Runs `korvelant-devtool api ...` against the fake service over TLS with a test CA: a record on
# success (exit 0), the ApiError's JSON on failure (exit 1), and the server time either way.
# Usage: scripts/test-devtool-api.sh PATH_TO_DEVTOOL PATH_TO_FAKE_SERVICE
set -euo pipefail
devtool=$1
service=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/test-lib.sh"

make_work_dir
cat > "$work/scenario.json" <<'JSON'
{"routes": [
  {"method": "GET", "path": "/v1/client/policy", "responses": [{"date": "Sun, 06 Nov 1994 08:49:37 GMT",
    "body": "{\"min_supported_version\":\"0.1.0\",\"latest_version\":\"0.2.0\",\"auto_relaunch_enabled\":true,\"maintenance_mode\":false,\"allowed_hosts\":[],\"lease_refresh_interval_secs\":3600,\"downloads\":{}}"}]},
  {"method": "POST", "path": "/v1/pairing/start", "responses": [{"date": "Sun, 06 Nov 1994 08:49:37 GMT",
    "body": "{\"pairing_id\":\"6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91\",\"user_code\":\"ABCD\",\"verification_url\":\"https://korvelant.app/ativar\",\"poll_token\":\"pt\",\"expires_at\":\"1994-11-06T09:00:00Z\",\"poll_interval_secs\":3}"}]},
  {"method": "POST", "path": "/v1/pairing/poll", "responses": [{"body": "{\"status\":\"expired\"}"}]},
  {"method": "POST", "path": "/v1/leases/refresh", "responses": [{"status": 401,
    "body": "{\"error\":\"Dispositivo revogado.\",\"code\":\"device_revoked\"}"}]}
]}
JSON
start_fake_service "$service" "$work/scenario.json"
base=$fake_service_base

out=$("$devtool" api policy --base "$base" --ca "$work/ca/ca.pem")
grep -q '"result": {"min_supported_version":"0.1.0"' <<<"$out" || fail "policy: $out"
grep -q '"server_now": "1994-11-06T08:49:37' <<<"$out" || fail "policy server time: $out"

out=$(HOSTNAME=' estacao ' "$devtool" api start --base "$base/" --ca "$work/ca/ca.pem")
grep -q '"user_code":"ABCD"' <<<"$out" || fail "start: $out"
# The start call sends this machine's fingerprint, as the platform adapter derives it (null without
# a readable machine id).
fingerprint=$("$devtool" discord fingerprint | sed -n 's/.*"device_fingerprint":\("[0-9a-f]*"\|null\).*/\1/p')
[ -n "$fingerprint" ] || fail "no fingerprint answer"
grep -qF "{\\\"device_fingerprint\\\":${fingerprint//\"/\\\"},\\\"device_name\\\":\\\"estacao\\\",\\\"platform\\\":\\\"linux\\\",\\\"arch\\\":\\\"x86_64\\\"" "$work/requests.jsonl" ||
  fail "start body: $(cat "$work/requests.jsonl")"

out=$("$devtool" api poll --base "$base" --ca "$work/ca/ca.pem" \
  --pairing-id 6f1c3a8e-2b7d-4c1e-9a4f-0d2e5b8c7a91 --poll-token pt)
grep -q '"status":"expired"' <<<"$out" || fail "poll: $out"

set +e
out=$("$devtool" api refresh --base "$base" --ca "$work/ca/ca.pem" --token device-token)
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "refresh status $rc"
grep -q '"error": {"variant":"Http","status":401,"code":"device_revoked","message":"Dispositivo revogado."}' \
  <<<"$out" || fail "refresh: $out"
grep -q '"Authorization","Bearer device-token"' "$work/requests.jsonl" || fail "refresh header"

# Without the test root only the built-in public roots count: the TLS check refuses the service.
set +e
out=$("$devtool" api policy --base "$base")
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "untrusted status $rc"
grep -q '"error": {"variant":"Transport"' <<<"$out" || fail "untrusted: $out"
grep -q '"server_now": null' <<<"$out" || fail "untrusted server time: $out"
echo "devtool api: ok"
