#!/usr/bin/env python3
"""Whole tunnel sessions of the test-profile helper, with the stand-in engine staged beside it.

This script plays both of the helper's peers: the desktop program (the request file, the handshake
and the commands, through fake_desktop.py beside it) and the service, which it serves over TLS with a
localhost certificate of the test CA, building each lease from the public key it receives and its own
clock, set years ahead so that only the helper's server clock can make the leases valid. Written from
the wire formats alone, with the standard library only.

Each case runs with a fresh tmpfs on /run, mounted nodev,noexec,nosuid as Debian mounts it; a case's
scenario for the stand-in goes in as /run/korvelant-network/fake-engine.json. The script must run as
root inside scripts/with-netns (its network holds only loopback, and its mounts are private); it exits
77, which CTest reads as skipped, when it is not root.

usage: session_e2e.py <profile.json> [sanitized] [case]
  profile.json  the build's {"helper","engine","service_url","ca_cert","ca_key"}
  case          run only this case and print every frame it exchanges
"""

import base64
import email.utils
import errno
import json
import os
import re
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

import fake_desktop as desktop
from fake_desktop import check

STAGE_ROOT = "/run/korvelant-network"
YEARS_AHEAD = 3 * 365 * 86400  # the service's clock, far from the machine's
# A renewal is never early; on a loaded machine it may come a few seconds late.
LATE = 10
VERBOSE = False
PROFILE = {}


# --- X25519 (RFC 7748), to check the key the helper sent against the one it configured -------------

P25519 = 2**255 - 19


def x25519(scalar, u):
    k = bytearray(scalar)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    n = int.from_bytes(k, "little")
    x1 = int.from_bytes(u, "little") & ((1 << 255) - 1)
    x2, z2, x3, z3, swap = 1, 0, x1, 1, 0
    for t in reversed(range(255)):
        bit = (n >> t) & 1
        swap ^= bit
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a, b = x2 + z2, x2 - z2
        aa, bb = a * a % P25519, b * b % P25519
        e = (aa - bb) % P25519
        c, d = x3 + z3, x3 - z3
        da, cb = d * a % P25519, c * b % P25519
        x3 = (da + cb) ** 2 % P25519
        z3 = x1 * (da - cb) ** 2 % P25519
        x2 = aa * bb % P25519
        z2 = e * (aa + 121665 * e) % P25519
    if swap:
        x2, z2 = x3, z3
    return (x2 * pow(z2, P25519 - 2, P25519) % P25519).to_bytes(32, "little")


def x25519_public(private_key):
    return x25519(private_key, (9).to_bytes(32, "little"))


# RFC 7748, section 6.1: a mistake here would make every key check below meaningless.
assert x25519_public(bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")) == bytes.fromhex(
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")


# --- the service ---------------------------------------------------------------------------------

def server_now():
    return time.time() + YEARS_AHEAD


def rfc3339(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


PEER_KEY = base64.b64encode(bytes(range(1, 33))).decode()
OTHER_PEER_KEY = base64.b64encode(bytes(range(2, 34))).decode()
DEVICE_ID = str(uuid.uuid4())


def lease_answer(lifetime, peer_key=PEER_KEY):
    """An answer step: a lease for the key received, ending `lifetime` s after the Date it is sent with."""
    return ("lease", lifetime, peer_key)


HANG = ("hang",)


def status_answer(code):
    return ("status", code)


class ClientGone(Exception):
    """The client closed its connection before its request was whole, or before it had its answer: a
    client that gives up (a session that ends with a renewal in flight) does so, and a real service
    takes it in its stride."""


def went_away(error, where):
    """ClientGone when the error is how a connection looks from here once its client has gone: an end
    of stream, with or without TLS's close_notify, a reset, or a reset before TLS began, which the
    ssl module reports as not connected. Anything else (a timeout, an alert of the client's own) is
    the error itself."""
    if isinstance(error, (ssl.SSLEOFError, ssl.SSLZeroReturnError, ConnectionError)) or error.errno == errno.ENOTCONN:
        return ClientGone(f"{where}: {type(error).__name__}")
    return error


def receive_some(tls, count, where):
    try:
        chunk = tls.recv(count)
    except OSError as error:
        raise went_away(error, where)
    if not chunk:
        raise ClientGone(f"{where}: end of stream")
    return chunk


def read_request(tls):
    """The request line and header lines of one request, and its body. ClientGone when the stream
    ends before all of it came; ValueError when what came cannot be a request."""
    head = b""
    while b"\r\n\r\n" not in head:
        if len(head) > 65536:
            raise ValueError("a request head of over 64 KiB")
        head += receive_some(tls, 4096, "inside the head")
    head, _, body = head.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    lengths = [line.partition(":")[2].strip() for line in lines[1:]
               if line.partition(":")[0].strip().lower() == "content-length"]
    if len(lengths) != 1 or not lengths[0].isdigit():
        raise ValueError(f"Content-Length {lengths}")
    length = int(lengths[0])
    while len(body) < length:
        body += receive_some(tls, length - len(body), "inside the body")
    return lines, body


def lease_request_key(lines, body):
    """The public key a whole lease request carries; ValueError when the request is wrong."""
    if lines[0] != "POST /v1/tunnel/lease HTTP/1.1":
        raise ValueError(f"request line {lines[0]!r}")
    request = json.loads(body)
    if not isinstance(request, dict) or not isinstance(request.get("public_key"), str):
        raise ValueError(f"body {body[:200]!r}")
    return request["public_key"]


class LeaseService:
    """POST /v1/tunnel/lease over TLS. Each request takes the next step of the script; once the script
    is used up, every request gets the last step again. A client that leaves before its request is
    whole is recorded in `abandoned`; a whole request that is wrong is a failure, reported through
    `report` (the case's check)."""

    def __init__(self, script, report=check):
        self.script = list(script)
        self.report = report
        self.posts = []  # (monotonic time of the answer, or of the request when none; key; expires_at sent)
        self.abandoned = []  # (monotonic time it was noticed, stage, what ended it)
        self.lock = threading.Lock()
        self.held = []
        url = urllib.parse.urlsplit(PROFILE["service_url"])
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(LEAF[0], LEAF[1])
        self.listener = socket.create_server(("127.0.0.1", url.port or 443))
        self.listener.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        stage = "handshake"
        try:
            conn.settimeout(desktop.WAIT)
            try:
                tls = self.context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
                tls.do_handshake()
            except OSError as error:
                raise went_away(error, "inside the handshake")
            stage = "request"
            try:
                public_key = lease_request_key(*read_request(tls))
            except ValueError as wrong:
                self.report(False, f"lease request: {wrong}")
                self.send(tls, 400, b'{"error":"bad request"}')
                return
            # A client may leave while its answer is made, as one may before its request is whole.
            stage = "answer"
            try:
                self.serve_step(tls, public_key)
            except OSError as error:
                raise went_away(error, "before its answer")
        except ClientGone as gone:
            with self.lock:
                self.abandoned.append((time.monotonic(), stage, str(gone)))
        except OSError as error:
            self.report(False, f"lease service, {stage}: {type(error).__name__}: {error}")

    def serve_step(self, tls, public_key):
        with self.lock:
            step = self.script.pop(0) if len(self.script) > 1 else self.script[0]
        if step[0] == "hang":
            with self.lock:
                self.posts.append((time.monotonic(), public_key, None))
                self.held.append(tls)
            return
        now = int(server_now())
        expires_at = None
        if step[0] == "status":
            status, payload = step[1], b'{"error":"unavailable"}'
        else:
            _, lifetime, peer_key = step
            status, expires_at = 200, rfc3339(now + lifetime)
            payload = json.dumps({
                "device_id": DEVICE_ID, "public_key": public_key, "ipv4": "10.204.3.7",
                "ipv6": "fd42:6b76:6c6e::307", "server_endpoint": "185.1.2.3:51820",
                "server_public_key": peer_key, "issued_at": rfc3339(now), "expires_at": expires_at}).encode()
        self.send(tls, status, payload, now)
        with self.lock:
            self.posts.append((time.monotonic(), public_key, expires_at))

    @staticmethod
    def send(tls, status, payload, now=None):
        now = int(server_now()) if now is None else now
        reason = {200: "OK", 400: "Bad Request", 500: "Internal Server Error"}.get(status, "Other")
        tls.sendall(f"HTTP/1.1 {status} {reason}\r\nDate: {email.utils.formatdate(now, usegmt=True)}\r\n"
                    f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n"
                    f"Connection: close\r\n\r\n".encode() + payload)
        tls.close()

    def wait_posts(self, count, limit=desktop.WAIT):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with self.lock:
                if len(self.posts) >= count:
                    return list(self.posts)
            time.sleep(0.01)
        raise TimeoutError(f"{count} lease request(s) expected, {len(self.posts)} came")

    def close(self):
        # A thread waiting in accept holds the listener, and with it the port, until it wakes.
        self.running = False
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join()
        self.listener.close()
        for tls in self.held:
            tls.close()


def make_leaf(directory):
    """A localhost certificate of the test CA for the service."""
    key, csr, pem = (os.path.join(directory, name) for name in ("leaf.key", "leaf.csr", "leaf.pem"))
    ext = os.path.join(directory, "leaf.ext")
    with open(ext, "w", encoding="ascii") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    quiet = {"check": True, "capture_output": True}
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key], **quiet)
    subprocess.run(["openssl", "req", "-new", "-key", key, "-subj", "/CN=localhost", "-out", csr], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", PROFILE["ca_cert"], "-CAkey", PROFILE["ca_key"],
                    "-CAcreateserial", "-CAserial", os.path.join(directory, "ca.srl"), "-sha256", "-days", "2",
                    "-extfile", ext, "-out", pem], **quiet)
    return pem, key


LEAF = ("", "")


# --- the desktop program's side ------------------------------------------------------------------

def send(sock, command):
    body = json.dumps({"type": command}, separators=(",", ":")).encode()
    if VERBOSE:
        print(f"  -> {body.decode()}", flush=True)
    sock.sendall(desktop.frame(body))


def event(sock):
    _, body = desktop.recv_frame(sock)
    if VERBOSE:
        print(f"  <- {body.decode()}", flush=True)
    return json.loads(body)


def verified_status(sock):
    """The first status, then the status of the verified tunnel; its value."""
    first = event(sock)
    check(first["type"] == "status" and not first["value"]["ready"], f"first status {first}")
    second = event(sock)
    check(second["type"] == "status" and second["value"]["ready"], f"verified status {second}")
    return second["value"]


def failed_with(sock, kind):
    final = event(sock)
    check(final["type"] == "failed_detailed" and final["value"]["kind"] == kind, f"{kind}: final event {final}")
    check(desktop.at_end(sock), f"{kind}: nothing follows the final event")
    return final["value"]


def finish(session, code, line=b""):
    got, out, err = session.finish()
    check((got, out, err) == (code, b"", line), f"exit {code} {line!r}, got {got} {out!r} {err!r}")


def stage_log():
    try:
        with open(os.path.join(STAGE_ROOT, "fake-engine.log"), encoding="utf-8") as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def engine_pid():
    runs = [entry["pid"] for entry in stage_log() if entry["event"] == "start" and entry["mode"] == "run"]
    check(len(runs) == 1, f"one engine run, got {runs}")
    return runs[-1]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def sigterm_pending(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("ShdPnd:"):
                return int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)) != 0
    return True


def session_dirs():
    return sorted(name for name in os.listdir(STAGE_ROOT) if name.startswith("session-"))


class Case:
    """A fresh /run, the lease service, the stand-in's scenario and one helper session."""

    def __init__(self, script, scenario=None):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "nodev,noexec,nosuid,mode=0755", "tmpfs", "/run"], check=True)
        if scenario is not None:
            os.mkdir(STAGE_ROOT, 0o700)
            with open(os.path.join(STAGE_ROOT, "fake-engine.json"), "w", encoding="utf-8") as f:
                json.dump(scenario, f)
        self.service = None
        self.session = None
        self.sock = None
        try:
            self.service = LeaseService(script)
            self.session = desktop.Session()
            self.sock = desktop.authenticated(self.session)
        except BaseException:
            # A case that could not start still ends its helper and frees the port and /run.
            self.close()
            raise

    def close(self):
        try:
            if self.session is not None:
                self.session.close()
            for entry in stage_log():
                if entry["event"] == "start" and alive(entry["pid"]):
                    os.kill(entry["pid"], signal.SIGKILL)
        finally:
            if self.service is not None:
                self.service.close()
            if self.sock is not None:
                self.sock.close()
            subprocess.run(["umount", "-l", "/run"], check=True)


def run_case(script, body, scenario=None):
    case = Case(script, scenario)
    try:
        body(case)
    finally:
        case.close()


# --- cases ---------------------------------------------------------------------------------------

def full_session():
    def body(case):
        sock = case.sock
        status = verified_status(sock)
        (_, sent_key, expires_at), = case.service.posts
        check(status["tcp_verified"] and status["udp_verified"], f"verified status {status}")
        check(status["interface_name"] == "korvelant0" and status["failure"] is None
              and status["failure_detail"] is None, f"verified status {status}")
        check(status["lease_expires_at"] == expires_at, f"lease_expires_at {status['lease_expires_at']}, sent {expires_at}")
        check(280000 <= status["lease_valid_for_ms"] <= 300000, f"lease_valid_for_ms {status['lease_valid_for_ms']}")

        check(os.lstat(STAGE_ROOT).st_mode == 0o40700, "the stage root is 040700")
        dirs = session_dirs()
        check(len(dirs) == 1 and re.fullmatch(r"session-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                                              dirs[0]), f"one session directory, got {dirs}")
        directory = os.path.join(STAGE_ROOT, dirs[0])
        check(os.lstat(directory).st_mode == 0o40700, "the session directory is 040700")
        engine = os.lstat(os.path.join(directory, "sing-box"))
        check(engine.st_mode == 0o100700 and engine.st_nlink == 1 and engine.st_uid == 0, "sing-box is root's 0100700")
        config_path = os.path.join(directory, "config.json")
        check(os.lstat(config_path).st_mode == 0o100600, "config.json is 0100600")
        with open(config_path, encoding="utf-8") as f:
            text = f.read()
        config = json.loads(text)
        check(text == json.dumps(config, sort_keys=True, separators=(",", ":")), "config.json is sorted and compact")
        private_key = base64.b64decode(config["endpoints"][0]["private_key"], validate=True)
        check(base64.b64encode(x25519_public(private_key)).decode() == sent_key,
              "the key sent with the lease request is the configured private key's public key")

        send(sock, "check")
        send(sock, "check")
        checked = event(sock)
        check(checked["type"] == "checked" and checked["value"]["ready"], f"checked {checked}")
        send(sock, "status")
        answer = event(sock)
        check(answer["type"] == "status", f"one checked for two checks, then the status: {answer}")
        pid = engine_pid()
        send(sock, "stop")
        check(event(sock) == {"type": "stopped"}, "stop is answered with stopped")
        check(desktop.at_end(sock), "nothing follows stopped")
        finish(case.session, 0)
        check(session_dirs() == [] and not alive(pid), "the session directory and the engine are gone")

    run_case([lease_answer(300)], body)


def commands_while_the_lease_hangs():
    for command, code, line in (("stop", 0, b""), ("status", 11, desktop.PROTOCOL_LINE)):
        def body(case):
            first = event(case.sock)
            check(first["type"] == "status", f"first status {first}")
            case.service.wait_posts(1)
            send(case.sock, command)
            final = event(case.sock)
            if command == "stop":
                check(final == {"type": "stopped"}, f"stop: {final}")
            else:
                check(final == {"type": "failed_detailed", "value": {"kind": "protocol", "stage": None, "native_code": None}},
                      f"status: {final}")
            check(desktop.at_end(case.sock), f"{command}: nothing follows the final event")
            finish(case.session, code, line)
            check(not os.path.exists(STAGE_ROOT) or session_dirs() == [], "no engine was staged")

        run_case([HANG], body)


def renewal_continues_the_lease():
    def body(case):
        verified_status(case.sock)
        verified = time.monotonic()
        posts = case.service.wait_posts(2)
        gap = posts[1][0] - posts[0][0]
        # Due 5 s after the first answer, the renewal waits for the session to run: on a busy machine
        # the session may be verified only after that.
        due = max(posts[0][0] + 5, verified)
        check(4 <= gap and posts[1][0] - due <= LATE,
              f"the renewal comes 4 s or more after the first answer and at most {LATE} s after it fell due "
              f"({due - posts[0][0]:.1f} s), came after {gap:.1f} s")
        check(posts[1][1] == posts[0][1], "the renewal sends the same key")
        renewed = event(case.sock)
        check(renewed["type"] == "status" and renewed["value"]["lease_expires_at"] == posts[1][2],
              f"one status with the renewed lease's end: {renewed}")
        send(case.sock, "stop")
        check(event(case.sock) == {"type": "stopped"}, "stop after the renewal")
        finish(case.session, 0)

    run_case([lease_answer(65), lease_answer(125)], body)


def renewals_fail_until_the_lease_ends():
    def body(case):
        verified_status(case.sock)
        answered = case.service.wait_posts(1)[0][0]
        failure = failed_with(case.sock, "expired")
        ended = time.monotonic() - answered
        check(failure == {"kind": "expired", "stage": None, "native_code": None}, f"expired: {failure}")
        check(19 <= ended <= 22, f"the session ends 19 to 22 s after the first answer, ended after {ended:.1f} s")
        renewals = [t - answered for t, _, _ in case.service.posts[1:]]
        gaps = [b - a for a, b in zip(renewals, renewals[1:])]
        # How many renewals fit in the lease depends on how long the session took to start on this
        # machine; that they come about 5 s apart and go on until the lease ends does not.
        check(renewals and all(4 <= gap <= LATE for gap in gaps) and ended - renewals[-1] <= LATE,
              f"renewals about 5 s apart until the end at {ended:.1f} s: {[round(t, 1) for t in renewals]}")
        # The session may end with a renewal in flight, and leave it; only that last one.
        check(len(case.service.abandoned) <= 1, f"abandoned renewals: {case.service.abandoned}")
        finish(case.session, 15, b"tunnel operation failed (Expired)\n")

    run_case([lease_answer(20), status_answer(500)], body)


def renewal_with_another_peer():
    def body(case):
        verified_status(case.sock)
        failure = failed_with(case.sock, "entitlement")
        check(failure == {"kind": "entitlement", "stage": None, "native_code": None}, f"entitlement: {failure}")
        finish(case.session, 13, b"tunnel operation failed (Entitlement)\n")

    run_case([lease_answer(65), lease_answer(125, OTHER_PEER_KEY)], body)


def engine_killed():
    def body(case):
        verified_status(case.sock)
        os.kill(engine_pid(), signal.SIGKILL)
        failure = failed_with(case.sock, "engine")
        check(failure.get("stage") == "engine_exit" and "exit_code" not in failure, f"engine exit: {failure}")
        finish(case.session, 12, b"tunnel operation failed (Engine)\n")

    run_case([lease_answer(300)], body)


def helper_killed():
    def body(case):
        verified_status(case.sock)
        pid = engine_pid()
        case.session.process.kill()
        case.session.process.communicate()
        end = time.monotonic() + 3
        while alive(pid) and time.monotonic() < end:
            time.sleep(0.05)
        check(not alive(pid), "the engine ends with the helper")

    run_case([lease_answer(300)], body)


def desktop_half_closes():
    def body(case):
        verified_status(case.sock)
        case.sock.shutdown(socket.SHUT_WR)
        check(event(case.sock) == {"type": "stopped"}, "a half-closed connection ends the session well")
        check(desktop.at_end(case.sock), "nothing follows stopped")
        finish(case.session, 0)

    run_case([lease_answer(300)], body)


def engine_ignores_sigterm():
    def body(case):
        verified_status(case.sock)
        send(case.sock, "stop")
        asked = time.monotonic()
        check(event(case.sock) == {"type": "stopped"}, "stopped once the engine is killed")
        took = time.monotonic() - asked
        check(5 <= took <= 7, f"stopped 5 to 7 s after stop, came after {took:.1f} s")
        finish(case.session, 0)
        check(session_dirs() == [], "the session directory is gone")

    run_case([lease_answer(300)], body, scenario={"run": {"ignore_sigterm": True}})


def run_pids(mode="run"):
    return [entry["pid"] for entry in stage_log() if entry["event"] == "start" and entry["mode"] == mode]


def wait_for(condition, what, limit=desktop.WAIT):
    end = time.monotonic() + limit
    while not condition() and time.monotonic() < end:
        time.sleep(0.05)
    check(condition(), what)


def kill_helper(case):
    case.session.process.kill()
    case.session.process.communicate()


def next_session(body):
    """Another helper in the same /run, its session run by `body(session, sock)`."""
    session = desktop.Session()
    sock = None
    try:
        sock = desktop.authenticated(session)
        body(session, sock)
    finally:
        session.close()
        if sock is not None:
            sock.close()


def stop_cleanly(session, sock, what):
    send(sock, "stop")
    check(event(sock) == {"type": "stopped"}, f"{what}: stop is answered with stopped")
    check(desktop.at_end(sock), f"{what}: nothing follows stopped")
    finish(session, 0)


def signal_stops_the_session():
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        def body(case):
            verified_status(case.sock)
            pid = engine_pid()
            case.session.process.send_signal(signum)
            final = event(case.sock)
            check(final == {"type": "stopped"}, f"{signum.name} is answered with stopped, got {final}")
            check(desktop.at_end(case.sock), f"{signum.name}: nothing follows stopped")
            finish(case.session, 0)
            check(session_dirs() == [] and not alive(pid), f"{signum.name}: the session directory and the engine are gone")
            lock = os.lstat(os.path.join(STAGE_ROOT, "helper.lock"))
            check(lock.st_mode == 0o100600 and lock.st_uid == 0, "the stage lock is root's 0100600")

        run_case([lease_answer(300)], body)


def next_session_sweeps_a_killed_one():
    def body(case):
        verified_status(case.sock)
        pid = engine_pid()
        left = session_dirs()
        kill_helper(case)
        wait_for(lambda: not alive(pid), "the engine ends with the helper")
        check(len(left) == 1 and session_dirs() == left, f"the killed helper left its directory: {session_dirs()}")

        def then(session, sock):
            verified_status(sock)
            dirs = session_dirs()
            check(len(dirs) == 1 and dirs != left, f"only the new session's directory is left: {dirs}")
            stop_cleanly(session, sock, "the next session")

        next_session(then)

    run_case([lease_answer(300)], body)


def next_session_stops_an_engine_left_running():
    def body(case):
        verified_status(case.sock)
        pid = engine_pid()
        kill_helper(case)
        ignored = lambda: [e for e in stage_log() if e["event"] == "sigterm" and e["ignored"]]
        wait_for(lambda: len(ignored()) >= 1, "the engine ignores the parent-death signal")
        check(alive(pid), "the engine outlives its helper, holding korvelant0")
        # Each of the killed helper's threads hands the engine on as it ends, and every hand-over
        # signals it again. One still pending when the sweep asks would swallow the sweep's, sender
        # and all.
        wait_for(lambda: not sigterm_pending(pid), "the engine takes every parent-death signal")
        # The next engine stops when asked; the one left running is still the stubborn one.
        with open(os.path.join(STAGE_ROOT, "fake-engine.json"), "w", encoding="utf-8") as f:
            json.dump({"run": {"tun": True}}, f)

        def then(session, sock):
            verified_status(sock)
            check(not alive(pid), "the next session stopped the engine left running")
            check(any(e["sender"] == session.process.pid for e in ignored()), "the sweep asked it with SIGTERM first")
            check(len(session_dirs()) == 1, f"only the new session's directory is left: {session_dirs()}")
            stop_cleanly(session, sock, "the next session")

        next_session(then)

    run_case([lease_answer(300)], body, scenario={"run": {"ignore_sigterm": True, "tun": True}})


def two_helpers_at_once():
    def body(case):
        other = desktop.Session()
        other_sock = None
        try:
            other.start()
            other_sock = desktop.authenticate(other)
            finals = {}
            for name, sock in (("first", case.sock), ("second", other_sock)):
                first = event(sock)
                check(first["type"] == "status" and not first["value"]["ready"], f"{name}: first status {first}")
                finals[name] = event(sock)
            running = [name for name, final in finals.items() if final["type"] == "status" and final["value"]["ready"]]
            refused = [name for name, final in finals.items() if final["type"] == "failed_detailed"]
            check(len(running) == 1 and len(refused) == 1, f"one runs, one is refused: {finals}")
            if len(running) != 1 or len(refused) != 1:
                return
            sessions = {"first": (case.session, case.sock), "second": (other, other_sock)}
            check(finals[refused[0]]["value"] == {"kind": "engine", "stage": "interface_inspect", "native_code": None},
                  f"refused as an interface in use: {finals[refused[0]]}")
            check(desktop.at_end(sessions[refused[0]][1]), "nothing follows the refusal")
            finish(sessions[refused[0]][0], 12, b"tunnel operation failed (Engine)\n")
            check(len(run_pids("check")) == 1 and len(run_pids("run")) == 1,
                  f"the refused helper started no engine: {run_pids('check')} {run_pids('run')}")
            session, sock = sessions[running[0]]
            send(sock, "check")
            checked = event(sock)
            check(checked["type"] == "checked" and checked["value"]["ready"], f"the running session is unharmed: {checked}")
            stop_cleanly(session, sock, "the running session")
            check(session_dirs() == [], "no session directory is left")
        finally:
            other.close()
            if other_sock is not None:
                other_sock.close()

    run_case([lease_answer(300)], body, scenario={"run": {"tun": True}})


def lease_service_takes_a_client_that_gives_up():
    """The service of these cases is as lenient as a real one and no more: a client that leaves before
    its request is whole is recorded, never a failure; a whole request that is wrong still is."""
    port = urllib.parse.urlsplit(PROFILE["service_url"]).port

    def connect(handshake=True):
        plain = socket.create_connection(("127.0.0.1", port), timeout=desktop.WAIT)
        if not handshake:
            return plain
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        return context.wrap_socket(plain)

    def reset(sock):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()

    def sent(data, handshake=True, end=lambda sock: sock.close()):
        def play():
            sock = connect(handshake)
            sock.sendall(data)
            end(sock)
        return play

    head = b"POST /v1/tunnel/lease HTTP/1.1\r\nHost: localhost:18443\r\nContent-Type: application/json\r\n"
    # A client that leaves right after its handshake may find the service still sending its session
    # tickets, so that end may come inside the service's handshake or after it.
    gone = (("closed before the handshake", {"handshake"}, lambda: connect(False).close()),
            ("reset inside the client's hello", {"handshake"}, sent(b"\x16\x03\x01\x02", handshake=False, end=reset)),
            ("closed inside the client's hello", {"handshake"}, sent(b"\x16\x03\x01\x02", handshake=False)),
            ("closed after the handshake", {"handshake", "request"}, lambda: connect().close()),
            ("reset inside the head", {"request"}, sent(head, end=reset)),
            ("closed before the whole body", {"request"}, sent(head + b"Content-Length: 20\r\n\r\n{\"public")))
    wrong = (("another path", b"POST /v1/tunnel/other HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"),
             ("no public key", head + b"Content-Length: 2\r\n\r\n{}"),
             ("no Content-Length", head + b"\r\n{}"))
    for name, stages, play in gone:
        reports = []
        service = LeaseService([status_answer(500)], report=lambda ok, what: ok or reports.append(what))
        try:
            play()
            end = time.monotonic() + desktop.WAIT
            while not (service.abandoned or reports) and time.monotonic() < end:
                time.sleep(0.01)
            check(not reports, f"{name}: reported {reports}")
            check(len(service.abandoned) == 1 and service.abandoned[0][1] in stages, f"{name}: abandoned {service.abandoned}")
        finally:
            service.close()
    for name, data in wrong:
        reports = []
        service = LeaseService([status_answer(500)], report=lambda ok, what: ok or reports.append(what))
        try:
            with connect() as sock:
                sock.sendall(data)
                answer = b""
                while chunk := sock.recv(4096):
                    answer += chunk
            check(answer.startswith(b"HTTP/1.1 400 "), f"{name}: answered {answer[:80]!r}")
            check(len(reports) == 1 and not service.abandoned and not service.posts,
                  f"{name}: reported {reports}, abandoned {service.abandoned}, posts {service.posts}")
        finally:
            service.close()


CASES = (lease_service_takes_a_client_that_gives_up, full_session, commands_while_the_lease_hangs, renewal_continues_the_lease,
         renewals_fail_until_the_lease_ends, renewal_with_another_peer, engine_killed, helper_killed,
         desktop_half_closes, engine_ignores_sigterm, signal_stops_the_session, next_session_sweeps_a_killed_one,
         next_session_stops_an_engine_left_running, two_helpers_at_once)


def main():
    global VERBOSE, PROFILE, LEAF
    args = sys.argv[1:]
    if args[1:2] == ["sanitized"]:
        desktop.SANITIZED = True
        del args[1]
    names = {case.__name__: case for case in CASES}
    if len(args) not in (1, 2) or (len(args) == 2 and args[1] not in names):
        print(__doc__ + "cases: " + ", ".join(names), file=sys.stderr)
        return 2
    refused = desktop.refuse_to_run()
    if refused is not None:
        return refused
    with open(args[0], encoding="utf-8") as f:
        PROFILE = json.load(f)
    desktop.HELPER, desktop.API_BASE = PROFILE["helper"], PROFILE["service_url"]
    VERBOSE = len(args) == 2
    cases = [names[args[1]]] if VERBOSE else CASES
    with tempfile.TemporaryDirectory(prefix="korvelant-e2e-service-") as directory:
        LEAF = make_leaf(directory)
        return desktop.run_cases(cases)


if __name__ == "__main__":
    sys.exit(main())
