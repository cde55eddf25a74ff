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
