#!/usr/bin/python3 -B
"""Stands in for korvelant-network-helper in the tunnel client's end-to-end test.

The real pkexec starts it as root with a cleared environment, so it reads its scenario from the file
beside it (control_wire.py lies there too) ("<its own path>.scenario", JSON: the invoking user and the request's expected token and
service URL) and writes what it found to "<its own path>.result" (JSON: the checks that failed and
the commands received). Written from the wire format alone, without the programs' protocol library.

It checks the request file and its directory, PKEXEC_UID, the desktop program's proof, the exact
bytes of each command frame, and that the request directory is gone once the desktop program has
authenticated it; it reports a verified tunnel, answers each check, and ends on `stop`.
"""

import base64
import hmac
import json
import os
import re
import signal
import socket
import stat
import sys

from control_wire import GUI_LABEL, ROOT_LABEL, b64, frame, proof, recv_frame
CHECK_FRAME = b"\x00\x00\x00\x10" + b'{"type":"check"}'
STOP_FRAME = b"\x00\x00\x00\x0f" + b'{"type":"stop"}'
REQUEST_KEYS = ["version", "control_port", "control_nonce", "device_token", "api_base_url"]
DIRECTORY_NAME = re.compile(r"korvelant-request-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
WAIT = 30

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def status(ready):
    return {
        "interface_name": "korvelant0",
        "ready": ready,
        "tcp_verified": ready,
        "udp_verified": ready,
        "lease_expires_at": "2030-01-01T00:10:00Z" if ready else None,
        "lease_valid_for_ms": 600000 if ready else None,
        "failure": None,
        "failure_detail": None,
    }


def send_event(sock, kind, value=None):
    event = {"type": kind} if value is None else {"type": kind, "value": value}
    sock.sendall(frame(json.dumps(event, separators=(",", ":")).encode()))


def check_request(path, scenario):
    """The request file as the desktop program must have made it; answers the request."""
    directory = os.path.dirname(path)
    check(DIRECTORY_NAME.fullmatch(os.path.basename(directory)) is not None, "directory named with a v4 UUID")
    st = os.lstat(directory)
    check(st.st_mode == stat.S_IFDIR | 0o700, "directory mode 040700, not %o" % st.st_mode)
    check(st.st_uid == scenario["uid"], "directory owned by the user")
    st = os.lstat(path)
    check(st.st_mode == stat.S_IFREG | 0o600, "file mode 0100600, not %o" % st.st_mode)
    check(st.st_nlink == 1 and st.st_uid == scenario["uid"], "one link, owned by the user")
    with open(path, "rb") as f:
        body = f.read()
    request = json.loads(body, object_pairs_hook=lambda pairs: pairs)
    check([k for k, _ in request] == REQUEST_KEYS, "keys in field order")
    request = dict(request)
    check(body == json.dumps(request, separators=(",", ":")).encode(), "compact JSON")
    check(request["version"] == 1, "version 1")
    check(request["device_token"] == scenario["token"], "the device token")
    check(request["api_base_url"] == scenario["api_base_url"], "the service API base URL")
    return request, directory


def handshake(sock, key):
    r = os.urandom(32)
    sock.sendall(frame(json.dumps({"type": "root_challenge", "challenge": b64(r)}).encode()))
    answer = json.loads(recv_frame(sock)[1])
    check(answer.get("type") == "gui_proof", "the desktop program answers with a gui_proof")
    g = base64.b64decode(answer["challenge"], validate=True)
    check(hmac.compare_digest(base64.b64decode(answer["proof"], validate=True), proof(key, GUI_LABEL, r, g)),
          "the desktop program's proof")
    sock.sendall(frame(json.dumps({"type": "root_proof", "proof": b64(proof(key, ROOT_LABEL, r, g))}).encode()))


def serve(sock, directory):
    """Commands until `stop`; answers the names of the commands received."""
    received = []
    while True:
        try:
            command = b"".join(recv_frame(sock))
        except EOFError:
            check(False, "the connection ended before a stop")
            return received
        if not received:
            check(not os.path.exists(directory), "the request directory is gone after the handshake")
        if command == CHECK_FRAME:
            received.append("check")
            send_event(sock, "checked", status(True))
        elif command == STOP_FRAME:
            received.append("stop")
            send_event(sock, "stopped")
            check(sock.recv(1) == b"", "the desktop program closes after `stopped`")
            return received
        else:
            check(False, "an unexpected command frame: %r" % command)
            received.append(command.decode(errors="replace"))


def main():
    # A SIGINT meant for the desktop program's terminal must not end the session from this side.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    me = os.path.abspath(__file__)
    with open(me + ".scenario", encoding="utf-8") as f:
        scenario = json.load(f)
    received = []
    try:
        check(sys.argv[1:2] == ["--request-file"] and len(sys.argv) == 3, "argv is --request-file and a path")
        check(os.geteuid() == 0, "started as root")
        check(os.environ.get("PKEXEC_UID") == str(scenario["uid"]), "PKEXEC_UID names the user")
        request, directory = check_request(sys.argv[2], scenario)
        key = base64.b64decode(request["control_nonce"], validate=True)
        with socket.create_connection(("127.0.0.1", request["control_port"]), timeout=WAIT) as sock:
            handshake(sock, key)
            send_event(sock, "status", status(False))
            send_event(sock, "status", status(True))
            received = serve(sock, directory)
    except Exception as error:  # every surprise is a failed check, reported to the test
        check(False, "%s: %s" % (type(error).__name__, error))
    with open(me + ".result", "w", encoding="utf-8") as out:
        json.dump({"failures": failures, "commands": received}, out)


if __name__ == "__main__":
    main()
