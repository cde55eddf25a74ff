#!/usr/bin/env bash
# Runs `korvelant-devtool settings` as start-up would see the environment: the URL override and its
# normalisation, and the abort (status 101 and its message) when no home directory can be found.
# Usage: scripts/test-devtool-settings.sh PATH_TO_DEVTOOL
set -euo pipefail
devtool=$1
. "$(dirname "$0")/test-lib.sh"

out=$(env HOME=/home/u XDG_CONFIG_HOME=/cfg/ KORVELANT_API_URL='https://api.test///' \
  KORVELANT_WEB_URL='   ' "$devtool" settings)
grep -q '"api_base_url": "https://api.test",' <<<"$out" || fail "api override: $out"
grep -q '"config_dir": "/cfg/korvelant",' <<<"$out" || fail "config dir: $out"
grep -q '"launch_limit_secs": 90,' <<<"$out" || fail "tunnel limits: $out"
[ "$(grep -c '"api_base_url": "https://api.test"' <<<"$out")" -eq 2 ] || fail "tunnel url: $out"

# The abort needs a user id without a password database entry, which only root can take.
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the abort case needs root"
  exit 77
fi
# The build tree may sit in a directory that user cannot enter: run a copy from a world-readable one.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
cp "$devtool" "$scratch/korvelant-devtool"
set +e
err=$(cd / && setpriv --reuid=54321 --regid=54321 --clear-groups env -u HOME "$scratch/korvelant-devtool" settings \
  2>&1 >/dev/null)
rc=$?
set -e
[ "$rc" -eq 101 ] || fail "abort status $rc"
[ "$err" = "não foi possível resolver o diretório privado de configuração do usuário: NoConfigDir" ] ||
  fail "abort message: $err"
echo "devtool settings: ok"
