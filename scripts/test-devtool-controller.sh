#!/usr/bin/env bash
# The controller driver against the fake service over TLS, with the credentials in a throwaway
# keyring: pair (tools/fake-service/scenarios/pairing.json), check the keyring entry and config.json,
# start again on the same directory (the lease is refreshed), and once more (the service now answers
# invalid_device_token and the device is forgotten). Run through scripts/with-keyring:
#   scripts/with-keyring scripts/test-devtool-controller.sh DEVTOOL FAKE_SERVICE
set -euo pipefail

devtool=$1
service=$2
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${KORVELANT_KEYRING_HARNESS:-}" ]; then
  echo "run through scripts/with-keyring" >&2
  exit 77
fi
. "$here/test-lib.sh"
lookup=(secret-tool lookup service local.korvelant.desktop account device_credentials)
expect() { grep -qF -- "$2" "$1" || fail "$3: no [$2] in $(cat "$1")"; }
refuse() { if grep -qF -- "$2" "$1"; then fail "$3: [$2] in $(cat "$1")"; fi; }

make_work_dir
start_fake_service "$service" "$here/../tools/fake-service/scenarios/pairing.json"
base=$fake_service_base
dir="$work/config/korvelant"
drive() { "$devtool" controller run --dir "$dir" --base "$base" --ca "$work/ca/ca.pem" "$@"; }

# First start: nothing stored. Pair; the first poll is still pending, the second approves.
printf '%s\n' start_pairing 'open_portal_url activate' poll_pairing '&refresh_policy force' wait poll_pairing \
  inspect status quit |
  drive --portal http://localhost:8080/ >"$work/run1"
expect "$work/run1" '{"command":"initialize","ok":true,"answer":{"server_time":"' "initialize"
expect "$work/run1" '"status":"not_activated","status_label":"Não ativado"' "first start"
expect "$work/run1" '{"tray":"korvelant — Aguardando ativação"}' "tray while pairing"
expect "$work/run1" '"user_code":"KRVL-2468"' "pairing shown"
expect "$work/run1" '{"opened":"http://localhost:8080/ativar?code=KRVL-2468"}' "activation link"
expect "$work/run1" '{"command":"refresh_policy","ok":true,"answer":null}' "background policy"
expect "$work/run1" '{"command":"wait","ok":true,"answer":null}' "wait"
expect "$work/run1" '"status":"waiting_for_discord","status_label":"Dispositivo ativado"' "approval"
expect "$work/run1" '"account":{"email":"ana@example.com","lease_expires_at":"2099-01-01T06:00:00Z"}' "account"
expect "$work/run1" '{"tray":"korvelant — Dispositivo ativado"}' "tray after approval"
expect "$work/run1" '{"command":"inspect","ok":true,"answer":{"authorization_generation":2,"lease_active":true,"has_device_token":true,"has_lease_token":true,"has_relay_route":true,"relay_verified":null,"cancel_token_cancelled":false}}' "inspect"
expect "$work/run1" '{"command":"status","ok":true,"answer":"waiting_for_discord"}' "status"
refuse "$work/run1" "token-from-the-fake-service" "a token in the output"
# Each command answers once, after the lines it caused: the last line is quit's.
[ "$(tail -n 1 "$work/run1")" = '{"command":"quit","ok":true,"answer":null}' ] || fail "quit answer: $(tail -n 1 "$work/run1")"
[ "$(grep -c '"command":"poll_pairing"' "$work/run1")" -eq 2 ] || fail "two poll answers"

entry=$("${lookup[@]}") || fail "no keyring entry"
[ "$entry" = '{"device_token":"device-token-from-the-fake-service","lease_token":"lease-token-from-the-fake-service"}' ] ||
  fail "keyring entry: $entry"
[ ! -e "$dir/credentials.json" ] || fail "credentials.json written although the keyring answered"
[ "$(stat -c '%a' "$dir/config.json")" = 600 ] || fail "config.json mode"
grep -q '"relay_host": "relay.example",' "$dir/config.json" || fail "config.json: $(cat "$dir/config.json")"
grep -q '"account_email": "ana@example.com"' "$dir/config.json" || fail "config.json e-mail"
refuse "$dir/config.json" "token" "a token in config.json"

# Second start on the same directory: the stored credentials are refreshed with the service.
printf '%s\n' inspect | drive >"$work/run2"
expect "$work/run2" '"status":"waiting_for_discord","status_label":"Aguardando o Discord","status_detail":"Credencial do relay atualizada."' "refresh at start-up"
expect "$work/run2" '"lease_active":true' "lease active after refresh"
grep -q '"Authorization","Bearer device-token-from-the-fake-service"' "$work/requests.jsonl" || fail "refresh header"
[ "$("${lookup[@]}")" = '{"device_token":"device-token-from-the-fake-service","lease_token":"renewed-lease-token-from-the-fake-service"}' ] ||
  fail "keyring after refresh: $("${lookup[@]}")"

# Third start: the service no longer knows the device.
printf '%s\n' inspect refresh_lease | drive >"$work/run3"
expect "$work/run3" '"status":"not_activated","status_label":"Dispositivo revogado","status_detail":"Este dispositivo foi desconectado da conta."' "revocation"
expect "$work/run3" '"account":null,"policy_notice":null,"error_code":"invalid_device_token"}' "revocation code"
expect "$work/run3" '"has_device_token":false,"has_lease_token":false' "tokens forgotten"
# Without a device token nothing is sent, and that is no failure.
expect "$work/run3" '{"command":"refresh_lease","ok":true,"answer":null}' "refresh without a device"
if "${lookup[@]}" >/dev/null 2>&1; then fail "keyring entry left after revocation"; fi
grep -q '"relay_host": null,' "$dir/config.json" || fail "relay data left: $(cat "$dir/config.json")"
echo "devtool controller: ok"
