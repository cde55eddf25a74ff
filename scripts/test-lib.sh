# Sourced by the test scripts (`. "$(dirname "$0")/test-lib.sh"`): one way to fail a check, one way to
# run a command that must end with a given status, and one wait for the fake service to listen.

# Ends the script with status 1 and the reason on standard error.
fail() {
  echo "FAIL: $(basename "$0"): $*" >&2
  exit 1
}

# Runs the rest of the line and fails unless it exits with status $1; its standard output lands in
# $out.
expect_status() {
  local want=$1 rc=0 errors
  shift
  errors=$(mktemp)
  out=$("$@" 2>"$errors") || rc=$?
  if [ "$rc" -ne "$want" ]; then
    local text
    text=$(cat "$errors")
    rm -f "$errors"
    fail "$* exited $rc, not $want: $out $text"
  fi
  rm -f "$errors"
}

# Waits until the fake service has written its port into the file given (it does once it listens),
# for at most 10 s, then prints the port.
wait_for_fake_service() {
  local port_file=$1
  local _
  for _ in $(seq 100); do
    if [ -s "$port_file" ]; then
      cat "$port_file"
      return 0
    fi
    sleep 0.1
  done
  fail "the fake service did not start"
}

# A private work directory in $work, removed when the script ends, after the fake service that
# start_fake_service started there has been stopped.
make_work_dir() {
  work=$(mktemp -d)
  fake_service_pid=
  trap remove_work_dir EXIT
}
remove_work_dir() {
  if [ -n "${fake_service_pid:-}" ]; then
    kill "$fake_service_pid" 2>/dev/null || true
    wait "$fake_service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# Starts the fake service binary given on the scenario file given, over TLS with a fresh test CA in
# $work/ca (clients trust $work/ca/ca.pem), its requests logged to $work/requests.jsonl, and sets
# fake_service_base to its https://127.0.0.1:PORT once it listens.
start_fake_service() {
  local service=$1 scenario=$2 lib_dir port
  lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  "$lib_dir/make-test-ca" "$work/ca" >/dev/null
  "$service" --scenario "$scenario" --log "$work/requests.jsonl" --cert "$work/ca/server.pem" \
    --key "$work/ca/server.key" --port-file "$work/port" >/dev/null &
  fake_service_pid=$!
  port=$(wait_for_fake_service "$work/port")
  fake_service_base="https://127.0.0.1:$port"
}
