#!/usr/bin/env python3
"""Plays the desktop program's half of a session against the real korvelant-network-helper.

Written from the wire format alone, without the programs' protocol library, so that a mistake made
the same way on both sides of that library cannot pass here. Runs as root (the helper refuses
anything else); exits 77, which CTest reads as skipped, when it is not root. Runs inside
scripts/with-netns: there it holds the service's address, accepting the helper's lease requests and
never answering them, so that a session stays in its bring-up while a case sends its commands.

usage: fake_desktop.py <korvelant-network-helper> <service API base URL> [--refused-base URL] [sanitized]

--refused-base names a service base that this build of the helper must refuse before it connects
anywhere (another build's base). "sanitized" names a sanitizer build, whose runtime cannot work in a
process short of descriptors.
"""

import base64
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import urllib.parse

from control_wire import GUI_LABEL, ROOT_LABEL, b64, frame, proof, recv_frame

USER = 4242  # the invoking user pkexec would name; needs no account
PROTOCOL_LINE = b"tunnel operation failed (Protocol)\n"
PERMISSION_LINE = b"tunnel operation failed (Permission)\n"
FIRST_STATUS = (
    b'{"type":"status","value":{"interface_name":"korvelant0","ready":false,"tcp_verified":false,'
    b'"udp_verified":false,"lease_expires_at":null,"lease_valid_for_ms":null,"failure":null,'
    b'"failure_detail":null}}'
)
STOPPED = b'{"type":"stopped"}'
WAIT = 30  # seconds before the script gives up on the helper; never reached by a working helper

HELPER = ""
API_BASE = ""
REFUSED_BASE = None
SANITIZED = False
failures = []


def check(condition, what):
    if not condition:
        what = what[:600]
        failures.append(what)
        print("FAILED: " + what, flush=True)


def at_end(sock):
    """True when the helper has shut down its sending direction and sent nothing more."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class Session:
    """A private request directory, a control listener and the request file naming both."""

    def __init__(self, api_base=None, port=None, text=None, device_token="device-token-for-tests"):
        self.base = tempfile.mkdtemp(prefix="korvelant-e2e-")
        self.directory = os.path.join(self.base, "request")
        os.mkdir(self.directory)
        os.chown(self.directory, USER, USER)
        os.chmod(self.directory, 0o700)
        self.path = os.path.join(self.directory, "request.json")
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(WAIT)
        self.key = os.urandom(32)
        request = {
            "version": 1,
            "control_port": port if port is not None else self.listener.getsockname()[1],
            "control_nonce": b64(self.key),
            "device_token": device_token,
            "api_base_url": api_base if api_base is not None else API_BASE,
        }
        self.write(text if text is not None else json.dumps(request))
        self.process = None

    def write(self, text, mode=0o600):
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chown(self.path, USER, USER)
        os.chmod(self.path, mode)

    def start(self, env=None, preexec=None, prefix=(), helper=None):
        self.process = subprocess.Popen(
            list(prefix) + [helper or HELPER, "--request-file", self.path],
            env=env if env is not None else {"PKEXEC_UID": str(USER)},
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=preexec,
        )

    def finish(self):
        out, err = self.process.communicate(timeout=WAIT)
        return self.process.returncode, out, err

    def accept(self):
        sock, _ = self.listener.accept()
        sock.settimeout(WAIT)
        return sock

    def handshake(self, sock, label=GUI_LABEL):
        _, body = recv_frame(sock)
        message = json.loads(body)
        check(list(message) == ["type", "challenge"] and message["type"] == "root_challenge",
              "the helper opens with a root_challenge")
        r = base64.b64decode(message["challenge"], validate=True)
        check(len(r) == 32, "the root challenge is 32 bytes")
        g = os.urandom(32)
        gui = {"type": "gui_proof", "challenge": b64(g), "proof": b64(proof(self.key, label, r, g))}
        sock.sendall(frame(json.dumps(gui, separators=(",", ":")).encode()))
        return r, g

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.listener.close()
        shutil.rmtree(self.base, ignore_errors=True)


def authenticated(session, **start):
    """Starts the helper (with Session.start's arguments), accepts it and runs a correct handshake;
    the connection."""
    session.start(**start)
    return authenticate(session)


def authenticate(session):
    """Accepts the started helper and runs a correct handshake; the connection."""
    sock = session.accept()
    r, g = session.handshake(sock)
    _, body = recv_frame(sock)
    message = json.loads(body)
    check(message == {"type": "root_proof", "proof": b64(proof(session.key, ROOT_LABEL, r, g))},
          "the helper proves the key with the root label over R then G")
    return sock


def stop_after_first_status(sock):
    """Reads the first status, stops the session and reads stopped, its last frame."""
    _, body = recv_frame(sock)
    check(body == FIRST_STATUS, f"first status, got {body!r}")
    sock.sendall(frame(b'{"type":"stop"}'))
    _, body = recv_frame(sock)
    check(body == STOPPED, f"stop is answered with stopped, got {body!r}")
    check(at_end(sock), "nothing follows stopped")


def sockets_are_close_on_exec(pid):
    flags = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}", encoding="ascii") as info:
                for line in info:
                    if line.startswith("flags:"):
                        flags.append(int(line.split()[1], 8))
        except FileNotFoundError:
            continue
    return bool(flags) and all(f & 0o2000000 for f in flags)


# --- cases -----------------------------------------------------------------------------------------

def command_line_errors():
    for args in ([], ["--request-file"], ["--request-file=/tmp/x"], ["--request", "/tmp/x"],
                 ["--request-file", "/tmp/x", "extra"]):
        result = subprocess.run([HELPER] + args, env={"PKEXEC_UID": str(USER)}, capture_output=True, timeout=WAIT)
        check((result.returncode, result.stdout, result.stderr) == (11, b"", PROTOCOL_LINE),
              f"arguments {args}: exit 11 with the Protocol line, got {result.returncode} {result.stderr!r}")


def not_root():
    session = Session()
    # A copy of the program where any user may run it: the build tree may sit in a private home.
    public = tempfile.mkdtemp(prefix="korvelant-e2e-bin-")
    try:
        os.chmod(public, 0o755)
        helper = os.path.join(public, "korvelant-network-helper")
        shutil.copy(HELPER, helper)
        os.chmod(helper, 0o755)
        drop = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        session.start(prefix=drop, helper=helper)
        code, out, err = session.finish()
        check((code, out, err) == (10, b"", PERMISSION_LINE), f"not root: exit 10 with Permission, got {code} {err!r}")
        # The command line is judged first: bad arguments are a protocol failure even without root.
        result = subprocess.run(drop + [helper], env={"PKEXEC_UID": str(USER)}, capture_output=True, timeout=WAIT)
        check((result.returncode, result.stderr) == (11, PROTOCOL_LINE), "not root, no arguments: exit 11")
    finally:
        session.close()
        shutil.rmtree(public, ignore_errors=True)


def request_refused():
    cases = [
        ("PKEXEC_UID unset", {}, None, None, 10),
        ("PKEXEC_UID 0", {"PKEXEC_UID": "0"}, None, None, 10),
        ("PKEXEC_UID of another user", {"PKEXEC_UID": "4343"}, None, None, 10),
        ("file mode 0644", None, 0o644, None, 10),
        ("letter after the JSON", None, None, "x", 11),
        ("line feed after the JSON", None, None, "\n", None),
        ("other service base", None, None, "base", 11),
    ]
    for name, env, mode, tail, expected in cases:
        session = Session(api_base="https://api.example.invalid" if tail == "base" else None)
        try:
            if mode is not None:
                os.chmod(session.path, mode)
            if tail in ("x", "\n"):
                with open(session.path, encoding="utf-8") as f:
                    text = f.read()
                session.write(text + tail)
            session.start(env=env)
            if expected is None:
                # Accepted: the helper calls back; end the session at once.
                sock = session.accept()
                sock.close()
                session.finish()
                continue
            code, out, err = session.finish()
            line = PERMISSION_LINE if expected == 10 else PROTOCOL_LINE
            check((code, out, err) == (expected, b"", line), f"{name}: exit {expected}, got {code} {err!r}")
        finally:
            session.close()


def no_connection_waits(listener):
    listener.setblocking(False)
    try:
        listener.accept()[0].close()
        return False
    except BlockingIOError:
        return True


def other_build_base_refused():
    if REFUSED_BASE is None:
        return
    session = Session(api_base=REFUSED_BASE)
    try:
        session.start()
        code, out, err = session.finish()
        check((code, out, err) == (11, b"", PROTOCOL_LINE),
              f"base {REFUSED_BASE}: exit 11 with the Protocol line, got {code} {err!r}")
        check(no_connection_waits(session.listener), f"base {REFUSED_BASE}: the helper never called back")
    finally:
        session.close()


def runtime_cannot_be_built():
    if SANITIZED:
        print("skipped: the sanitizers' own checks need spare descriptors", flush=True)
        return
    session = Session()
    try:
        # One descriptor beyond 0 to 2: enough to load the program, too few for its reactor.
        session.start(preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4)))
        code, out, err = session.finish()
        check(code == 101 and out == b"" and err.startswith(b"Failed building the Runtime: "),
              f"runtime failure: exit 101 with its report, got {code} {err!r}")
    finally:
        session.close()


def nobody_listens():
    session = Session()
    try:
        session.listener.close()  # the port the request names now refuses connections
        session.start()
        code, _, err = session.finish()
        check((code, err) == (11, PROTOCOL_LINE), f"refused connection: exit 11, got {code} {err!r}")
    finally:
        session.close()


def stop_ends_the_session():
    session = Session()
    try:
        sock = authenticated(session)
        header, body = recv_frame(sock)
        check(header == b"\x00\x00\x00\xc8" and body == FIRST_STATUS, f"first status frame, got {header!r} {body!r}")
        check(sockets_are_close_on_exec(session.process.pid), "the helper's sockets are close-on-exec")
        sock.sendall(frame(b'{"type":"stop","reason":["ignored"]}'))
        _, body = recv_frame(sock)
        check(body == STOPPED, f"stop is answered with stopped, got {body!r}")
        check(at_end(sock), "nothing follows stopped")
        code, out, err = session.finish()
        check((code, out, err) == (0, b"", b""), f"stop: exit 0 and silence, got {code} {err!r}")
        sock.close()
    finally:
        session.close()


def commands_after_the_first_status():
    cases = [
        ("status", b'{"type":"status"}', 11,
         b'{"type":"failed_detailed","value":{"kind":"protocol","stage":null,"native_code":null}}'),
        ("unknown command", b'{"type":"restart"}', 0, STOPPED),
        # Commands are objects: an array naming one is a bad frame, which ends the reader.
        ("array form", b'["status"]', 0, STOPPED),
    ]
    for name, command, expected, last in cases:
        session = Session()
        try:
            sock = authenticated(session)
            recv_frame(sock)
            sock.sendall(frame(command))
            _, body = recv_frame(sock)
            check(body == last, f"{name}: final event {last!r}, got {body!r}")
            check(at_end(sock), f"{name}: nothing follows the final event")
            code, _, err = session.finish()
            check((code, err) == (expected, b"" if expected == 0 else PROTOCOL_LINE),
                  f"{name}: exit {expected}, got {code} {err!r}")
            sock.close()
        finally:
            session.close()


def peer_closes_after_reading_everything():
    session = Session()
    try:
        sock = authenticated(session)
        recv_frame(sock)
        sock.close()
        code, _, err = session.finish()
        check((code, err) == (0, b""), f"peer closed after the status: exit 0, got {code} {err!r}")
    finally:
        session.close()


def peer_closes_with_the_status_unread():
    session = Session()
    try:
        sock = authenticated(session)
        sock.recv(4, socket.MSG_PEEK)  # the status has arrived and stays unread
        sock.close()  # unread data: the kernel resets the connection
        code, _, err = session.finish()
        check((code, err) == (11, PROTOCOL_LINE), f"reset connection: exit 11, got {code} {err!r}")
    finally:
        session.close()


def wrong_proof():
    session = Session()
    try:
        session.start()
        sock = session.accept()
        session.handshake(sock, label=ROOT_LABEL)
        check(at_end(sock), "a wrong proof gets no answer")
        code, _, err = session.finish()
        check((code, err) == (11, PROTOCOL_LINE), f"wrong proof: exit 11, got {code} {err!r}")
        sock.close()
    finally:
        session.close()


def peer_never_answers():
    session = Session()
    try:
        session.start()
        sock = session.accept()
        recv_frame(sock)  # the root challenge, never answered
        code, _, err = session.finish()
        check((code, err) == (11, PROTOCOL_LINE), f"silent peer: exit 11 after the limit, got {code} {err!r}")
        sock.close()
    finally:
        session.close()


def run_cases(cases):
    """Runs each case, going on after a failed one; the exit status."""
    for case in cases:
        print("case " + case.__name__, flush=True)
        try:
            case()
        except Exception as error:  # a hung or misbehaving helper shows here, not as a crash
            check(False, f"{case.__name__}: {type(error).__name__}: {error}")
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


def refuse_to_run():
    """The exit status when this machine cannot run the helper's sessions: 77 (skipped) when this is
    not root, 2 outside a private network holding only loopback; nothing when it can."""
    if os.geteuid() != 0:
        print("skipped: the helper runs only as root", flush=True)
        return 77
    if sorted(os.listdir("/sys/class/net")) != ["lo"]:
        print("run me inside scripts/with-netns: this network has more than loopback", file=sys.stderr)
        return 2
    return None


def hold_lease_requests(base):
    """Accepts every connection to the service at `base` and leaves it unanswered; the lease request's
    own limit (10 s) is far beyond any case. A host other than localhost is pointed at loopback in a
    private copy of /etc/hosts (the mount namespace is this script's own)."""
    url = urllib.parse.urlsplit(base)
    if url.hostname != "localhost":
        with tempfile.NamedTemporaryFile("w", prefix="korvelant-e2e-hosts-", delete=False) as hosts:
            hosts.write(f"127.0.0.1 localhost {url.hostname}\n")
        try:
            subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)
        finally:
            os.unlink(hosts.name)
    listener = socket.create_server(("127.0.0.1", url.port or 443))
    held = []

    def accept():
        while True:
            held.append(listener.accept()[0])

    threading.Thread(target=accept, daemon=True).start()


def main():
    global HELPER, API_BASE, REFUSED_BASE, SANITIZED
    args = sys.argv[1:]
    if args[-1:] == ["sanitized"]:
        SANITIZED = True
        args = args[:-1]
    if len(args) == 4 and args[2] == "--refused-base":
        REFUSED_BASE = args[3]
        args = args[:2]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    HELPER, API_BASE = args
    refused = refuse_to_run()
    if refused is not None:
        return refused
    hold_lease_requests(API_BASE)
    return run_cases((command_line_errors, not_root, request_refused, other_build_base_refused,
                      runtime_cannot_be_built, nobody_listens, stop_ends_the_session, commands_after_the_first_status,
                      peer_closes_after_reading_everything, peer_closes_with_the_status_unread, wrong_proof,
                      peer_never_answers))


if __name__ == "__main__":
    sys.exit(main())
