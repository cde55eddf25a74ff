# Sourced by the test scripts (`. "$(dirname "$0")/test-lib.sh"`): one way to fail a check, and one
# wait for the fake service to listen.

# Ends the script with status 1 and the reason on standard error.
fail() {
  echo "FAIL: $(basename "$0"): $*" >&2
  exit 1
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
