"""The control channel's wire format for the test doubles written in Python (the fake desktop
program here, the tunnel client's fake helper): frames and the handshake's proofs, written from the
format alone, without the programs' protocol library."""

import base64
import hashlib
import hmac

GUI_LABEL = b"korvelant control: gui proof"
ROOT_LABEL = b"korvelant control: root proof"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def proof(key, label, r, g):
    return hmac.new(key, label + b"\0" + r + g, hashlib.sha256).digest()


def frame(body):
    return len(body).to_bytes(4, "big") + body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("the peer closed the connection")
        data += chunk
    return data


def recv_frame(sock):
    """The next frame as (its 4-byte header, its body)."""
    header = recv_exact(sock, 4)
    return header, recv_exact(sock, int.from_bytes(header, "big"))
