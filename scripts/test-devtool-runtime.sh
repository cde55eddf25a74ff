#!/usr/bin/env bash
# The controller headless from end to end on the driver's clock: the fake service over TLS, the
# scripted privileged session and a fake Discord (tools/fake-service/scenarios/runtime.json). A
# device with stored credentials checks its connection, sets Discord up (Discord is launched with
# --no-proxy-server and the next tick finds it configured), loses its tunnel at a check (the report
# is written and the ticks start nothing), gets it back by a check, and quits. Runs as root in
# private PID and mount namespaces, so the Discord scan sees only this test's Discord:
#   scripts/test-devtool-runtime.sh DEVTOOL FAKE_SERVICE FAKE_DISCORD
set -euo pipefail

devtool=$1
service=$2
fake_discord=$3
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${KORVELANT_IN_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "needs root and unshare" >&2
    exit 77
  fi
  exec env KORVELANT_IN_NAMESPACE=1 unshare --mount --propagation private --pid --fork --mount-proc "$0" "$@"
fi
. "$here/test-lib.sh"
expect() { grep -qF -- "$2" "$1" || fail "$3: no [$2] in $(cat "$1")"; }
refuse() { if grep -qF -- "$2" "$1"; then fail "$3: [$2] in $(cat "$1")"; fi; }

make_work_dir
start_fake_service "$service" "$here/../tools/fake-service/scenarios/runtime.json"
dir="$work/config"
mkdir -m 700 "$dir" "$work/discord"
printf '{"device_token":"device-token-seeded","lease_token":"lease-token-seeded"}' >"$dir/credentials.json"
chmod 600 "$dir/credentials.json"
cp "$fake_discord" "$work/discord/Discord"
echo "record $work/record" >"$work/discord/fake-discord.conf"

printf '%s\n' 'echo checked' check_connection 'echo configured' configure_discord 'advance 4s' \
  'echo failing' 'tunnel check=fail {"kind":"network","stage":null,"native_code":null}' check_connection \
  'advance 8s' 'tunnel check=verified' 'echo recovered' check_connection 'echo quitting' quit_app 'advance 8s' quit |
  env -u DBUS_SESSION_BUS_ADDRESS "$devtool" controller run --dir "$dir" --base "$fake_service_base" \
    --ca "$work/ca/ca.pem" --discord-launcher "$work/discord/Discord" --runtime >"$work/run"
# The lines of each part, between the echo answers that mark them.
part() { sed -n "/\"answer\":\"$1\"/,/\"answer\":\"$2\"/p" "$work/run" >"$work/$1"; }
part checked configured
part configured failing
part failing recovered
part recovered quitting
part quitting __end__

expect "$work/run" '{"command":"initialize","ok":true' "initialize"
[ "$(grep -c '"tick"' "$work/run")" -eq 6 ] || fail "ticks: $(grep '"tick"' "$work/run")"
# The first tick follows the initialisation at once.
[ "$(sed -n '/"command":"initialize"/{n;p;q}' "$work/run")" = '{"tick":0}' ] || fail "first tick: $(head -n 5 "$work/run")"

# The notice is not acknowledged: the check starts and checks, the setup stays paused.
expect "$work/checked" '{"tunnel":"start","launch_limit_s":90,"start_limit_s":60,"device_token":true}' "start"
expect "$work/checked" '{"tunnel":"check"}' "check"
expect "$work/checked" '"status_label":"Configuração automática pausada"' "paused"

# Consent: Discord is launched without a proxy, the next tick finds it configured.
expect "$work/configured" '{"command":"configure_discord","ok":true' "configure"
expect "$work/configured" '{"tick":4000}' "tick"
expect "$work/configured" '"status_label":"Discord configurado"' "configured"
grep -q "argv=--no-proxy-server" "$work/record" || fail "Discord's arguments: $(cat "$work/record")"

# A failed check ends the session, reports it and blocks the ticks.
expect "$work/failing" '"status":"error","status_label":"Conexão indisponível"' "failure"
expect "$work/failing" '{"tunnel":"stop"}' "stop"
expect "$work/failing" '{"tunnel":"released"}' "released"
refuse "$work/failing" '{"tunnel":"start"' "a start while blocked"
[ "$(stat -c '%a' "$dir/network-failure.json")" = 600 ] || fail "report mode"
grep -q '"kind": "network",' "$dir/network-failure.json" || fail "report: $(cat "$dir/network-failure.json")"

# A check starts again; quitting stops the session and the ticks then do nothing.
expect "$work/recovered" '{"tunnel":"start"' "start after the check"
expect "$work/quitting" '{"tunnel":"stop"}' "stop at quit"
expect "$work/quitting" '{"exit_requested":0}' "exit"
refuse "$work/quitting" '{"tunnel":"start"' "a start after quitting"
refuse "$work/quitting" '{"tunnel":"check"}' "a check after quitting"
refuse "$work/run" "token-seeded" "a token in the output"
echo "devtool runtime: ok"
