#!/usr/bin/python3 -I
"""Stand-in for the sing-box engine in tests, never shipped.

Staged and started by the helper exactly like the engine: `check -c CONFIG` or `run -c CONFIG`, an
empty environment, the session directory as working directory. Without a scenario it is a healthy
engine: `check` accepts a configuration of the helper's exact shape and exits 0; `run` serves the
probe inbound (SOCKS5 with the first configured user) and answers the helper's two probe targets itself:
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
#
# Two layers, as the engine reads a file. First the decoder: at every place only the keys the engine
# declares there, each of its JSON type; the lists (`inbounds`, `endpoints`, `outbounds`, `rules`,
# `peers`, `users`) only as arrays; the listable places (an address or rule field that takes one
# value in place of a one-item list) as a value or an array of values. Keys the engine declares but
# the helper never writes are known by name only. Then the exact file the helper writes, value by
# value. A refusal names the key path, as in "endpoints[0].peers: ...".

class Invalid(Exception):
    def __init__(self, path, what):
        super().__init__(what)
        self.path = path
        self.what = what


def expect(condition, path, what):
    if not condition:
        raise Invalid(path, what)


def unique_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key")
    return dict(pairs)


def refuse_constant(name):
    raise ValueError("not a JSON number: " + name)


def json_kind(value):
    if value is None:
        return "null"
    if isinstance(value, dict):
        return "object"
    if isinstance(value, list):
        return "array"
    if isinstance(value, str):
        return "string"
    if isinstance(value, bool):
        return "bool"
    return "number %s" % json.dumps(value)


def join(path, key):
    return key if not path else path + "." + key


class Scalar:
    def __init__(self, go_type, accepts):
        self.go_type = go_type
        self.accepts = accepts

    def decode(self, value, path):
        expect(self.accepts(value), path, "json: cannot unmarshal %s into Go value of type %s"
               % (json_kind(value), self.go_type))


def unsigned(bits):
    return Scalar("uint%d" % bits, lambda v: isinstance(v, int) and not isinstance(v, bool) and 0 <= v < 2 ** bits)


ANY = Scalar("any", lambda v: True)
STRING = Scalar("string", lambda v: isinstance(v, str))
BOOL = Scalar("bool", lambda v: isinstance(v, bool))
UINT16 = unsigned(16)
UINT32 = unsigned(32)


class Struct:
    def __init__(self, go_type, fields):
        self.go_type = go_type
        self.fields = fields

    def decode(self, value, path):
        expect(isinstance(value, dict), path, "json: cannot unmarshal %s into Go value of type %s"
               % (json_kind(value), self.go_type))
        for key, item in value.items():
            expect(key in self.fields, join(path, key), 'json: unknown field "%s"' % key)
            # An explicit null leaves a field unset, as the engine's decoder does; the exact check
            # below refuses it where the helper writes a value.
            if item is not None:
                self.fields[key].decode(item, join(path, key))


class List:
    """A plain list: only an array is accepted."""

    def __init__(self, item, go_item):
        self.item = item
        self.go_item = go_item

    def decode(self, value, path):
        expect(isinstance(value, list), path, "json: cannot unmarshal %s into Go value of type []%s"
               % (json_kind(value), self.go_item))
        for i, item in enumerate(value):
            self.item.decode(item, "%s[%d]" % (path, i))


class Listable:
    """One value in place of a one-item list, or an array of values."""

    def __init__(self, item):
        self.item = item

    def decode(self, value, path):
        if isinstance(value, list):
            for i, item in enumerate(value):
                self.item.decode(item, "%s[%d]" % (path, i))
        else:
            self.item.decode(value, path)


class Typed:
    """An inbound, endpoint or outbound: its `type` picks the declared fields."""

    def __init__(self, kind, types, common):
        self.kind = kind
        self.types = types
        self.common = common

    def decode(self, value, path):
        expect(isinstance(value, dict), path, "json: cannot unmarshal %s into Go value of type option.%s"
               % (json_kind(value), self.kind))
        expect("type" in value, path, "missing type")
        kind = value["type"]
        STRING.decode(kind, join(path, "type"))
        expect(kind in self.types, join(path, "type"), "unknown %s type: %s" % (self.kind.lower(), kind))
        fields = dict(self.common)
        fields.update(self.types[kind][1])
        Struct(self.types[kind][0], fields).decode(value, path)


def named(*keys):
    return {key: ANY for key in keys}


PREFIX = STRING
LISTEN_FIELDS = named("bind_interface", "routing_mark", "reuse_addr", "netns", "tcp_keep_alive",
                      "tcp_keep_alive_interval", "tcp_fast_open", "tcp_multi_path", "udp_fragment", "udp_timeout",
                      "detour", "disable_tcp_keep_alive")
DIAL_FIELDS = named("detour", "bind_interface", "inet4_bind_address", "inet6_bind_address", "bind_address_no_port",
                    "routing_mark", "reuse_addr", "netns", "connect_timeout", "tcp_fast_open", "tcp_multi_path",
                    "disable_tcp_keep_alive", "tcp_keep_alive", "tcp_keep_alive_interval", "udp_fragment",
                    "domain_resolver", "network_strategy", "network_type", "fallback_network_type",
                    "fallback_delay", "domain_strategy")
COMMON = {"type": STRING, "tag": STRING}

TUN = dict(named("iproute2_table_index", "iproute2_rule_index", "auto_redirect", "auto_redirect_input_mark",
                 "auto_redirect_output_mark", "auto_redirect_reset_mark", "auto_redirect_nfqueue",
                 "auto_redirect_iproute2_fallback_rule_index", "exclude_mptcp", "loopback_address",
                 "route_address", "route_exclude_address", "route_address_set", "route_exclude_address_set",
                 "include_interface", "exclude_interface", "include_uid", "include_uid_range", "exclude_uid",
                 "exclude_uid_range", "include_android_user", "include_package", "exclude_package",
                 "include_mac_address", "exclude_mac_address", "udp_timeout", "platform",
                 "endpoint_independent_nat", "gso"),
           interface_name=STRING, mtu=UINT32, address=Listable(PREFIX), auto_route=BOOL, strict_route=BOOL,
           stack=STRING, dns_mode=STRING)
SOCKS_USER = Struct("auth.User", {"username": STRING, "password": STRING})
SOCKS = dict(LISTEN_FIELDS, listen=STRING, listen_port=UINT16, users=List(SOCKS_USER, "auth.User"))
PEER = Struct("option.WireGuardPeer", dict(named("pre_shared_key", "reserved"), address=STRING, port=UINT16,
                                            public_key=STRING, allowed_ips=Listable(PREFIX),
                                            persistent_keepalive_interval=UINT16))
WIREGUARD = dict(DIAL_FIELDS, **named("name", "listen_port", "udp_timeout", "workers"), system=BOOL, mtu=UINT32,
                 address=Listable(PREFIX), private_key=STRING, peers=List(PEER, "option.WireGuardPeer"))
DIRECT = dict(DIAL_FIELDS, **named("override_address", "override_port"))
RULE = Struct("option.Rule", dict(
    named("type", "ip_version", "network", "auth_user", "protocol", "client", "domain", "domain_suffix",
          "domain_keyword", "domain_regex", "source_ip_cidr", "source_ip_is_private", "ip_cidr", "ip_is_private",
          "source_port", "source_port_range", "port_range", "process_name", "process_path", "package_name",
          "user", "user_id", "clash_mode", "network_type", "network_is_expensive", "network_is_constrained",
          "wifi_ssid", "wifi_bssid", "interface_address", "network_interface_address",
          "default_interface_address", "rule_set", "rule_set_ip_cidr_match_source", "rule_set_ip_cidr_accept_empty",
          "invert", "override_address", "override_port", "network_strategy", "fallback_delay",
          "udp_disable_domain_unmapping", "udp_connect", "udp_timeout", "tls_fragment",
          "tls_fragment_fallback_delay", "tls_record_fragment"),
    inbound=Listable(STRING), port=Listable(UINT16), process_path_regex=Listable(STRING), action=STRING,
    outbound=STRING))
ROUTE = Struct("option.RouteOptions", dict(
    named("rule_set", "find_process", "override_android_vpn", "default_mark", "default_domain_resolver",
          "default_network_strategy", "default_network_type", "default_fallback_network_type",
          "default_fallback_delay"),
    rules=List(RULE, "option.Rule"), final=STRING, auto_detect_interface=BOOL, default_interface=STRING))
LOG = Struct("option.LogOptions", {"disabled": BOOL, "level": STRING, "output": STRING, "timestamp": BOOL})
OPTIONS = Struct("option.Options", dict(
    named("$schema", "dns", "ntp", "certificate", "services", "experimental"),
    log=LOG,
    inbounds=List(Typed("Inbound", {"tun": ("option.TunInboundOptions", TUN),
                                    "socks": ("option.SocksInboundOptions", SOCKS)}, COMMON), "option.Inbound"),
    endpoints=List(Typed("Endpoint", {"wireguard": ("option.WireGuardEndpointOptions", WIREGUARD)}, COMMON),
                   "option.Endpoint"),
    outbounds=List(Typed("Outbound", {"direct": ("option.DirectOutboundOptions", DIRECT)}, COMMON),
                   "option.Outbound"),
    route=ROUTE))


BASE64_32 = re.compile(r"^[A-Za-z0-9+/]{43}=$")
PROBE_RULE = {"action": "route", "inbound": ["probe"], "outbound": "wireguard"}
PORT_53_RULE = {"action": "route", "inbound": ["applications"], "outbound": "direct", "port": [53]}
DISCORD_RULE = {"action": "route", "inbound": ["applications"], "outbound": "wireguard",
                "process_path_regex": DISCORD_PATTERNS}


def valid_port(value):
    return isinstance(value, int) and not isinstance(value, bool) and 1 <= value <= 65535


def exact_keys(obj, keys, path):
    expect(isinstance(obj, dict) and sorted(obj) == sorted(keys), path, "keys %s" % sorted(keys))


def check_helper_shape(config):
    """The file as the helper writes it, value by value."""
    exact_keys(config, ["endpoints", "inbounds", "log", "outbounds", "route"], "")
    expect(config["log"] == {"level": "error", "timestamp": False}, "log", "log")

    inbounds = config["inbounds"]
    expect(isinstance(inbounds, list) and len(inbounds) == 2, "inbounds", "inbounds")
    tun, probe = inbounds
    exact_keys(tun, ["address", "auto_route", "dns_mode", "interface_name", "mtu", "stack", "strict_route", "tag",
                     "type"], "inbounds[0]")
    expect(tun["address"] in (["198.18.255.1/30", "fdfe:6b76:6c6e::1/126"], ["198.18.255.1/30"]),
           "inbounds[0].address", "tun address")
    expect(tun["auto_route"] is True and tun["dns_mode"] == "disabled" and tun["mtu"] == 1500, "inbounds[0]",
           "tun settings")
    expect(tun["stack"] == "mixed", "inbounds[0].stack", "tun stack")
    expect(tun["strict_route"] is False, "inbounds[0].strict_route", "tun strict route")
    expect(tun["tag"] == "applications" and tun["type"] == "tun", "inbounds[0].tag", "tun tag")
    name = tun["interface_name"]
    expect(isinstance(name, str) and 1 <= len(name.encode()) <= 15 and "\0" not in name,
           "inbounds[0].interface_name", "interface name")
    exact_keys(probe, ["listen", "listen_port", "tag", "type", "users"], "inbounds[1]")
    expect(probe["listen"] == "127.0.0.1" and valid_port(probe["listen_port"]), "inbounds[1]", "probe listener")
    expect(probe["tag"] == "probe" and probe["type"] == "socks", "inbounds[1].tag", "probe tag")
    users = probe["users"]
    expect(isinstance(users, list) and len(users) == 1, "inbounds[1].users", "one probe user")
    exact_keys(users[0], ["password", "username"], "inbounds[1].users[0]")
    expect(users[0]["username"] == "probe" and isinstance(users[0]["password"], str) and users[0]["password"],
           "inbounds[1].users[0]", "probe user")

    endpoints = config["endpoints"]
    expect(isinstance(endpoints, list) and len(endpoints) == 1, "endpoints", "endpoints")
    wg = endpoints[0]
    exact_keys(wg, ["address", "mtu", "peers", "private_key", "system", "tag", "type"], "endpoints[0]")
    address = wg["address"]
    expect(isinstance(address, list) and len(address) == 2, "endpoints[0].address", "endpoint address")
    expect(re.fullmatch(r"(\d{1,3}\.){3}\d{1,3}/32", address[0]) is not None, "endpoints[0].address[0]",
           "endpoint ipv4")
    expect(re.fullmatch(r"[0-9a-f:]+/128", address[1]) is not None, "endpoints[0].address[1]", "endpoint ipv6")
    expect(wg["mtu"] == 1280 and wg["system"] is False, "endpoints[0]", "endpoint settings")
    expect(wg["tag"] == "wireguard" and wg["type"] == "wireguard", "endpoints[0].tag", "endpoint tag")
    expect(isinstance(wg["private_key"], str) and BASE64_32.match(wg["private_key"]), "endpoints[0].private_key",
           "private key")
    peers = wg["peers"]
    expect(isinstance(peers, list) and len(peers) == 1, "endpoints[0].peers", "one peer")
    peer = peers[0]
    exact_keys(peer, ["address", "allowed_ips", "persistent_keepalive_interval", "port", "public_key"],
               "endpoints[0].peers[0]")
    expect(isinstance(peer["address"], str) and "[" not in peer["address"], "endpoints[0].peers[0].address",
           "peer address")
    expect(peer["allowed_ips"] == ["0.0.0.0/0", "::/0"], "endpoints[0].peers[0].allowed_ips", "peer allowed ips")
    expect(peer["persistent_keepalive_interval"] == 25 and valid_port(peer["port"]), "endpoints[0].peers[0]",
           "peer settings")
    expect(isinstance(peer["public_key"], str) and BASE64_32.match(peer["public_key"]),
           "endpoints[0].peers[0].public_key", "peer key")

    expect(config["outbounds"] == [{"tag": "direct", "type": "direct"}], "outbounds", "outbounds")

    route = config["route"]
    expect(isinstance(route, dict), "route", "route")
    if route.get("auto_detect_interface") is False:
        exact_keys(route, ["auto_detect_interface", "default_interface", "final", "rules"], "route")
        expect(isinstance(route["default_interface"], str) and route["default_interface"],
               "route.default_interface", "default interface")
    else:
        exact_keys(route, ["auto_detect_interface", "final", "rules"], "route")
        expect(route["auto_detect_interface"] is True, "route.auto_detect_interface", "auto detect")
    expect(route["final"] == "direct", "route.final", "final")
    # The engine takes the first rule that matches: the probes', then the host's port-53 traffic, then
    # Discord's.
    expect(route["rules"] == [PROBE_RULE, PORT_53_RULE, DISCORD_RULE], "route.rules",
           "rules in the order probe, port 53, Discord")


def check_config(text):
    """The configuration, decoded as the engine decodes it, then as the helper writes it; raises Invalid
    otherwise."""
    try:
        config = json.loads(text, object_pairs_hook=unique_keys, parse_constant=refuse_constant)
    except ValueError as error:
        raise Invalid("", "json: %s" % error)
    OPTIONS.decode(config, "")
    expect(text == json.dumps(config, sort_keys=True, separators=(",", ":")), "", "not compact with sorted keys")
    check_helper_shape(config)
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


def client_gone(error):
    """Whether the error is the client leaving rather than answering: a reset or a broken pipe; the end
    of the stream where TLS wanted more, with its closing alert or without; a connection reset before
    TLS began, which the ssl module reports as not connected. An alert of the client's own, one that
    refuses the certificate say, is an answer."""
    return (isinstance(error, (ConnectionError, ssl.SSLEOFError, ssl.SSLZeroReturnError))
            or error.errno == errno.ENOTCONN)


def serve_trace(conn, scenario):
    if EMBEDDED_CERTIFICATE is None:
        log("tls", error="no certificate in this copy")
        return
    server_names = []
    tls = None
    try:
        # The handshake apart from the wrap: a connection reset before it began comes back from the
        # wrap unconnected, with no handshake tried, and only the handshake's own call says so.
        tls = tls_context(server_names).wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        tls.do_handshake()
    except OSError as error:
        if client_gone(error):
            log("abandoned", stage="handshake", error=str(error))
        else:
            log("tls", error=str(error), server_names=server_names)
        if tls is not None:
            tls.close()
        return
    try:
        answer_trace(tls, server_names, scenario)
    finally:
        tls.close()


def answer_trace(tls, server_names, scenario):
    alpn = tls.selected_alpn_protocol()
    log("tls", alpn=alpn, server_names=server_names)
    if alpn != "http/1.1":
        return
    # A client that leaves before its head is whole sent no wrong request and was served no trace:
    # only a whole head, or one that runs past the bound without ending, is judged.
    request = b""
    try:
        while b"\r\n\r\n" not in request and len(request) < 4096:
            chunk = tls.recv(4096)
            if not chunk:
                raise ConnectionError("closed")
            request += chunk
    except OSError as error:
        if not client_gone(error):
            raise
        log("abandoned", stage="request", error=str(error))
        return
    log("http_request", exact=request == TRACE_REQUEST)
    if request != TRACE_REQUEST:
        return
    time.sleep(scenario.get("http_delay_ms", 0) / 1000)
    if "http_raw" in scenario:
        answer = scenario["http_raw"].encode()
    else:
        status = scenario.get("http_status_line", "HTTP/1.1 200 OK")
        body = b"fl=1\nh=one.one.one.one\nip=127.0.0.1\n"
        head = "%s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body))
        answer = head.encode() + body
    try:
        tls.sendall(answer)
    except OSError as error:
        if not client_gone(error):
            raise
        log("abandoned", stage="answer", error=str(error))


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
        good = auth_version == 1 and user == users[0]["username"].encode() and password == users[0]["password"].encode()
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
    """SIGTERM is taken by a thread of its own, never by a handler. Python runs a handler in the main
    thread between two bytecodes of whatever runs there, the handler itself included: a burst of
    signals (a killed helper's threads each hand us the parent-death signal as they end) would nest it
    without bound, or leave it waiting for the log lock that the code it interrupted holds. Blocked
    here before any other thread starts, so that every thread inherits the mask and the signal stays
    pending until `sigwaitinfo` takes it."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})

    def take():
        while True:
            info = signal.sigwaitinfo({signal.SIGTERM})
            log("sigterm", ignored=ignore, sender=info.si_pid)
            if not ignore:
                os._exit(0)

    threading.Thread(target=take, daemon=True).start()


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
        reason = "%s: %s" % (error.path, error.what) if error.path else error.what
        log("config_invalid", reason=reason)
        # The engine's own form: the file, the key path, what was wrong there.
        stderr_line("FATAL[0000] decode config at %s: %s" % (argv[3], reason))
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
