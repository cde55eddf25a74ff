#!/usr/bin/python3 -I
"""Stand-in for the sing-box engine in tests, never shipped.

Staged and started by the helper exactly like the engine: `check -c CONFIG` or `run -c CONFIG`, an
empty environment, the session directory as working directory. Without a scenario it is a healthy
engine: `check` accepts a configuration of the helper's exact shape and exits 0; `run` serves the
probe inbound (SOCKS5 with the configured user) and answers the helper's two probe targets itself:
a CONNECT to 1.1.1.1:443 ends in its own TLS server for one.one.one.one, a UDP datagram for
1.1.1.1:53 gets its own DNS answer. Every other target is refused, so nothing leaves the machine.

Beside the session directory (in the stage root) it reads `fake-engine.json`, the scenario, and
appends JSON lines to `fake-engine.log`. Scenario keys, each optional:
  "check": {"stderr": [lines], "exit": N, "hang": bool, "ignore_sigterm": bool}
  "run":   {"stderr": [lines], "listen": bool, "listen_delay_ms": N, "exit_after_ms": N,
            "exit_code": N, "self_kill": bool, "ignore_sigterm": bool, "tun": bool,
            "method_reply": HEX, "auth_reply": HEX, "connect_reply": HEX, "address_type": "domain",
            "relay": "loopback"|"unspecified"|"foreign"|"port0", "http_status_line": TEXT,
            "http_raw": TEXT (the whole answer), "http_delay_ms": N, "dns": {"rcode": N, "other_id": bool, "qr": bool,
            "other_question": bool, "answers": N, "delay_ms": N}}

A built copy carries the test CA's one.one.one.one certificate and key below, and is started through
a small compiled launcher that runs this text with `python3 -I`, so that it starts as the real
engine does, from a sealed memory file.
"""

import errno
import fcntl
import json
import os
import re
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time

# Filled in by the build for the test profile's copy.
EMBEDDED_CERTIFICATE = None
EMBEDDED_KEY = None

TRACE_HOST = "one.one.one.one"
TRACE_REQUEST = b"GET /cdn-cgi/trace HTTP/1.1\r\nHost: one.one.one.one\r\nConnection: close\r\n\r\n"
RESOLVER = bytes([1, 1, 1, 1])
DISCORD_PATTERNS = [
    r"^/(opt|usr/share|usr/lib)/(discord|discord-canary|discord-ptb)/(Discord|DiscordCanary|DiscordPTB)( \(deleted\))?$",
    r"^/snap/(discord|discord-canary|discord-ptb)/[0-9]+/usr/share/(discord|discord-canary|discord-ptb)/(Discord|DiscordCanary|DiscordPTB)( \(deleted\))?$",
    r"^/(opt|usr/share|usr/lib)/(discord|discord-canary|discord-ptb)/chrome_crashpad_handler( \(deleted\))?$",
    r"^/snap/(discord|discord-canary|discord-ptb)/[0-9]+/usr/share/(discord|discord-canary|discord-ptb)/chrome_crashpad_handler( \(deleted\))?$",
]

STAGE_ROOT = os.path.dirname(os.getcwd())
LOG_LOCK = threading.Lock()


def log(event, **fields):
    line = json.dumps(dict(event=event, **fields), sort_keys=True) + "\n"
    with LOG_LOCK:
        fd = os.open(os.path.join(STAGE_ROOT, "fake-engine.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)


def stderr_line(text):
    os.write(2, (text + "\n").encode())


def load_scenario(mode):
    try:
        with open(os.path.join(STAGE_ROOT, "fake-engine.json"), encoding="utf-8") as f:
            return json.load(f).get(mode, {})
    except FileNotFoundError:
        return {}


def own_state():
    """What the process inherited: descriptors, blocked and ignored signals, environment."""
    fds = []
    for name in os.listdir("/proc/self/fd"):
        try:
            os.readlink("/proc/self/fd/" + name)
        except OSError:
            continue  # the listing's own descriptor, closed by now
        fds.append(int(name))
    fds.sort()
    status = {}
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    with open("/proc/self/environ", "rb") as f:
        environ = [item.decode("utf-8", "replace") for item in f.read().split(b"\0") if item]
    return {"fds": fds, "sigblk": status.get("SigBlk"), "environ": environ}


# --- the configuration ----------------------------------------------------------------------------

class Invalid(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Invalid(what)


def unique_keys(pairs):
    keys = [k for k, _ in pairs]
    expect(len(keys) == len(set(keys)), "duplicate key")
    return dict(pairs)


def exact_keys(obj, keys, what):
    expect(isinstance(obj, dict) and sorted(obj) == sorted(keys), what + " keys")


BASE64_32 = re.compile(r"^[A-Za-z0-9+/]{43}=$")


def valid_port(value):
    return isinstance(value, int) and not isinstance(value, bool) and 1 <= value <= 65535


def check_config(text):
    """The configuration as the helper writes it, value by value; raises Invalid otherwise."""
    try:
        config = json.loads(text, object_pairs_hook=unique_keys)
    except ValueError as error:
        raise Invalid("not JSON: %s" % error)
    expect(text == json.dumps(config, sort_keys=True, separators=(",", ":")), "not compact with sorted keys")
    exact_keys(config, ["endpoints", "inbounds", "log", "outbounds", "route"], "top-level")
    expect(config["log"] == {"level": "error", "timestamp": False}, "log")

    inbounds = config["inbounds"]
    expect(isinstance(inbounds, list) and len(inbounds) == 2, "inbounds")
    tun, probe = inbounds
    exact_keys(tun, ["address", "auto_route", "dns_mode", "interface_name", "mtu", "stack", "strict_route", "tag",
                     "type"], "tun inbound")
    expect(tun["address"] in (["198.18.255.1/30", "fdfe:6b76:6c6e::1/126"], ["198.18.255.1/30"]), "tun address")
    expect(tun["auto_route"] is True and tun["dns_mode"] == "disabled" and tun["mtu"] == 1500, "tun settings")
    expect(tun["stack"] == "mixed" and tun["strict_route"] is False, "tun stack")
    expect(tun["tag"] == "applications" and tun["type"] == "tun", "tun tag")
    name = tun["interface_name"]
    expect(isinstance(name, str) and 1 <= len(name.encode()) <= 15 and "\0" not in name, "interface name")
    exact_keys(probe, ["listen", "listen_port", "tag", "type", "users"], "probe inbound")
    expect(probe["listen"] == "127.0.0.1" and valid_port(probe["listen_port"]), "probe listener")
    expect(probe["tag"] == "probe" and probe["type"] == "socks", "probe tag")
    users = probe["users"]
    exact_keys(users, ["password", "username"], "probe user")
    expect(users["username"] == "probe" and isinstance(users["password"], str) and users["password"], "probe user")

    endpoints = config["endpoints"]
    expect(isinstance(endpoints, list) and len(endpoints) == 1, "endpoints")
    wg = endpoints[0]
    exact_keys(wg, ["address", "mtu", "peers", "private_key", "system", "tag", "type"], "endpoint")
    address = wg["address"]
    expect(isinstance(address, list) and len(address) == 2, "endpoint address")
    expect(re.fullmatch(r"(\d{1,3}\.){3}\d{1,3}/32", address[0]) is not None, "endpoint ipv4")
    expect(re.fullmatch(r"[0-9a-f:]+/128", address[1]) is not None, "endpoint ipv6")
    expect(wg["mtu"] == 1280 and wg["system"] is False, "endpoint settings")
    expect(wg["tag"] == "wireguard" and wg["type"] == "wireguard", "endpoint tag")
    expect(isinstance(wg["private_key"], str) and BASE64_32.match(wg["private_key"]), "private key")
    peer = wg["peers"]
    exact_keys(peer, ["address", "allowed_ips", "persistent_keepalive_interval", "port", "public_key"], "peer")
    expect(isinstance(peer["address"], str) and "[" not in peer["address"], "peer address")
    expect(peer["allowed_ips"] == ["0.0.0.0/0", "::/0"], "peer allowed ips")
    expect(peer["persistent_keepalive_interval"] == 25 and valid_port(peer["port"]), "peer settings")
    expect(isinstance(peer["public_key"], str) and BASE64_32.match(peer["public_key"]), "peer key")

    expect(config["outbounds"] == [{"tag": "direct", "type": "direct"}], "outbounds")

    route = config["route"]
    expect(isinstance(route, dict), "route")
    if route.get("auto_detect_interface") is False:
        exact_keys(route, ["auto_detect_interface", "default_interface", "final", "rules"], "route")
        expect(isinstance(route["default_interface"], str) and route["default_interface"], "default interface")
    else:
        exact_keys(route, ["auto_detect_interface", "final", "rules"], "route")
        expect(route["auto_detect_interface"] is True, "auto detect")
    expect(route["final"] == "direct", "final")
    expect(route["rules"] == [
        {"action": "route", "inbound": ["probe"], "outbound": "wireguard"},
        {"action": "route", "inbound": ["applications"], "outbound": "wireguard",
         "process_path_regex": DISCORD_PATTERNS},
    ], "rules")
    return config


# --- the probe inbound ----------------------------------------------------------------------------

def receive_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def tls_context(server_names):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.sni_callback = lambda connection, name, ctx: server_names.append(name)
    pem = os.memfd_create("one.one.one.one")
    os.write(pem, (EMBEDDED_CERTIFICATE + EMBEDDED_KEY).encode())
    try:
        context.load_cert_chain("/proc/self/fd/%d" % pem)
    finally:
        os.close(pem)
    context.set_alpn_protocols(["h2", "http/1.0", "http/1.1"])
    return context


def serve_trace(conn, scenario):
    if EMBEDDED_CERTIFICATE is None:
        log("tls", error="no certificate in this copy")
        return
    server_names = []
    try:
        tls = tls_context(server_names).wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError) as error:
        log("tls", error=str(error), server_names=server_names)
        return
    alpn = tls.selected_alpn_protocol()
    log("tls", alpn=alpn, server_names=server_names)
    if alpn != "http/1.1":
        tls.close()
        return
    request = b""
    while b"\r\n\r\n" not in request and len(request) < 4096:
        chunk = tls.recv(4096)
        if not chunk:
            break
        request += chunk
    log("http_request", exact=request == TRACE_REQUEST)
    if request != TRACE_REQUEST:
        tls.close()
        return
    time.sleep(scenario.get("http_delay_ms", 0) / 1000)
    if "http_raw" in scenario:
        tls.sendall(scenario["http_raw"].encode())
        tls.close()
        return
    status = scenario.get("http_status_line", "HTTP/1.1 200 OK")
    body = b"fl=1\nh=one.one.one.one\nip=127.0.0.1\n"
    head = "%s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body))
    try:
        tls.sendall(head.encode() + body)
        tls.close()
    except OSError:
        pass


def dns_answer(query, dns):
    """The resolver's answer to the query, bent as the scenario says."""
    reply_id = query[0:2]
    if dns.get("other_id"):
        reply_id = bytes([query[0] ^ 0xFF, query[1]])
    flags = 0x8180 if dns.get("qr", True) else 0x0180
    flags |= dns.get("rcode", 0) & 0x0F
    answers = dns.get("answers", 1)
    question = bytearray(query[12:])
    if dns.get("other_question") and len(question) > 1:
        question[1] ^= 0x20
    header = reply_id + struct.pack("!HHHHH", flags, 1, answers, 0, 0)
    record = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + bytes([93, 184, 216, 34])
    return header + bytes(question) + record * answers


def serve_relay(conn, relay, scenario):
    """Datagrams for 1.1.1.1:53 get an answer while the association's connection lives."""
    dns = scenario.get("dns", {})
    conn.setblocking(False)
    while True:
        ready, _, _ = select.select([conn, relay], [], [])
        if conn in ready:
            try:
                if not conn.recv(1):
                    return
            except BlockingIOError:
                pass
            except OSError:
                return
        if relay in ready:
            datagram, peer = relay.recvfrom(4096)
            header = datagram[:10]
            if header != b"\x00\x00\x00\x01" + RESOLVER + b"\x00\x35" or len(datagram) < 22:
                log("udp", refused=True)
                continue
            log("dns_query", size=len(datagram) - 10)
            time.sleep(dns.get("delay_ms", 0) / 1000)
            relay.sendto(header + dns_answer(datagram[10:], dns), peer)


def socks_reply(address_type, address, port):
    return bytes([5, 0, 0, address_type]) + address + struct.pack("!H", port)


def handle_socks(conn, users, scenario):
    try:
        version, count = receive_exactly(conn, 2)
        methods = receive_exactly(conn, count)
        method_reply = bytes.fromhex(scenario.get("method_reply", "0502"))
        if version != 5 or 2 not in methods:
            conn.sendall(b"\x05\xff")
            return
        conn.sendall(method_reply)
        if method_reply != b"\x05\x02":
            return
        auth_version, user_length = receive_exactly(conn, 2)
        user = receive_exactly(conn, user_length)
        (password_length,) = receive_exactly(conn, 1)
        password = receive_exactly(conn, password_length)
        good = auth_version == 1 and user == b"probe" and password == users["password"].encode()
        log("socks_auth", ok=good)
        auth_reply = bytes.fromhex(scenario.get("auth_reply", "0100" if good else "0101"))
        conn.sendall(auth_reply)
        if auth_reply != b"\x01\x00":
            return
        request = receive_exactly(conn, 4)
        if request[3] == 1:
            target = receive_exactly(conn, 4)
        elif request[3] == 4:
            target = receive_exactly(conn, 16)
        else:
            target = receive_exactly(conn, receive_exactly(conn, 1)[0])
        (port,) = struct.unpack("!H", receive_exactly(conn, 2))
        command = request[1]
        log("socks_request", command=command, target=target.hex(), port=port)
        if command == 1 and target == RESOLVER and port == 443:
            if "connect_reply" in scenario:
                conn.sendall(bytes.fromhex(scenario["connect_reply"]))
                return
            if scenario.get("address_type") == "domain":
                conn.sendall(bytes([5, 0, 0, 3, len(TRACE_HOST)]) + TRACE_HOST.encode() + struct.pack("!H", 443))
                return
            conn.sendall(socks_reply(1, bytes([127, 0, 0, 1]), conn.getsockname()[1]))
            serve_trace(conn, scenario)
        elif command == 3:
            relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            relay.bind(("127.0.0.1", 0))
            relay_port = relay.getsockname()[1]
            kind = scenario.get("relay", "loopback")
            address = {"loopback": bytes([127, 0, 0, 1]), "unspecified": bytes(4),
                       "foreign": bytes([192, 0, 2, 1]), "port0": bytes([127, 0, 0, 1])}[kind]
            conn.sendall(socks_reply(1, address, 0 if kind == "port0" else relay_port))
            serve_relay(conn, relay, scenario)
            relay.close()
        else:
            conn.sendall(bytes([5, 2, 0, 1, 0, 0, 0, 0, 0, 0]))
    except (ConnectionError, OSError, ValueError) as error:
        log("socks_error", error=str(error))
    finally:
        try:
            conn.close()
        except OSError:
            pass


def serve_probe_inbound(inbound, scenario):
    time.sleep(scenario.get("listen_delay_ms", 0) / 1000)
    if not scenario.get("listen", True):
        return
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", inbound["listen_port"]))
    except OSError as error:
        stderr_line("FATAL[0000] start service: start inbound/socks[probe]: listen tcp 127.0.0.1:%d: bind: %s"
                    % (inbound["listen_port"], os.strerror(error.errno)))
        os._exit(1)
    listener.listen(16)
    log("listening", port=inbound["listen_port"])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle_socks, args=(conn, inbound["users"], scenario), daemon=True).start()


def open_tun(name):
    """A TUN interface of that name, as the engine's tun inbound would make; kept while we run."""
    fd = os.open("/dev/net/tun", os.O_RDWR)
    TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x0001, 0x1000
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


# --- the two modes --------------------------------------------------------------------------------

def on_sigterm(ignore):
    def handler(signum, frame):
        log("sigterm", ignored=ignore)
        if not ignore:
            os._exit(0)
    signal.signal(signal.SIGTERM, handler)


def main(argv):
    mode = argv[1] if len(argv) > 1 else ""
    scenario = load_scenario(mode)
    log("start", mode=mode, argv=argv, cwd=os.getcwd(), pid=os.getpid(), **own_state())
    on_sigterm(scenario.get("ignore_sigterm", False))
    if mode not in ("check", "run") or len(argv) != 4 or argv[2] != "-c":
        stderr_line("FATAL[0000] unknown command line")
        return 1
    try:
        with open(argv[3], encoding="utf-8") as f:
            text = f.read()
    except OSError as error:
        stderr_line("FATAL[0000] read config: %s" % os.strerror(error.errno or errno.EIO))
        return 1
    log("config", text=text)
    try:
        config = check_config(text)
    except Invalid as error:
        log("config_invalid", reason=str(error))
        stderr_line("FATAL[0000] decode config: %s" % error)
        return 1
    for line in scenario.get("stderr", []):
        stderr_line(line)

    if mode == "check":
        if scenario.get("hang"):
            while True:
                time.sleep(1)
        return scenario.get("exit", 0)

    if scenario.get("tun"):
        open_tun(config["inbounds"][0]["interface_name"])
    if "exit_after_ms" in scenario:
        def leave():
            time.sleep(scenario["exit_after_ms"] / 1000)
            if scenario.get("self_kill"):
                os.kill(os.getpid(), signal.SIGKILL)
            os._exit(scenario.get("exit_code", 1))
        threading.Thread(target=leave, daemon=True).start()
    threading.Thread(target=serve_probe_inbound, args=(config["inbounds"][1], scenario), daemon=True).start()
    while True:
        time.sleep(1)


if __name__ == "__main__":
    # Under the launcher the text runs as `python3 -I -c TEXT ENGINE_PATH MODE -c CONFIG`.
    arguments = sys.argv[1:] if sys.argv[0] == "-c" else sys.argv
    sys.exit(main(arguments))
