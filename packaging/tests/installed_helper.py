#!/usr/bin/env python3
"""Starts the installed korvelant-network-helper the way korvelant-desktop does, through the real
/usr/bin/pkexec as user nobody, and plays the desktop program's half of the session with
fake_desktop.py.

  granted  the polkit rule grants the package's action to nobody: the helper runs as root, opens with
           the handshake, sends its first status, answers stop with stopped and exits 0.
  refused  the rule grants only pkexec's generic action: pkexec took the package's action (its
           exec.path is the program it was given), so without an agent it exits 127 at once and the
           helper never connects.

Runs as root inside scripts/test-package's namespaces (private mounts, network holding only loopback,
a system bus and polkitd already running); it holds the service's lease requests itself, then drops to
nobody.

usage: installed_helper.py granted|refused <installed helper> <service API base URL>
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../tunnel-helper/tests/session"))

import fake_desktop as desktop  # noqa: E402
from fake_desktop import check  # noqa: E402

NOBODY = 65534
PKEXEC = "/usr/bin/pkexec"
NO_AUTHORISATION = 127  # pkexec's status when it may not run the program and no agent can ask


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    os.chdir("/")
    os.environ.clear()
    os.environ.update({"PATH": "/usr/bin:/bin", "TMPDIR": "/tmp"})


def through_pkexec(helper):
    """Session.start's arguments: korvelant-desktop's command line and nobody's small environment."""
    return {"prefix": [PKEXEC], "helper": helper, "env": {"PATH": "/usr/bin:/bin"}}


def granted(helper):
    session = desktop.Session()
    try:
        sock = desktop.authenticated(session, **through_pkexec(helper))
        desktop.stop_after_first_status(sock)
        code, out, err = session.finish()
        check((code, out, err) == (0, b"", b""), f"the helper exits 0 in silence, got {code} {err!r}")
        sock.close()
    finally:
        session.close()


def refused(helper):
    session = desktop.Session()
    try:
        session.start(**through_pkexec(helper))
        code, _, err = session.finish()
        check(code == NO_AUTHORISATION, f"pkexec exits {NO_AUTHORISATION}, got {code} {err!r}")
        check(desktop.no_connection_waits(session.listener), "the helper never connected")
    finally:
        session.close()


def main():
    cases = {"granted": granted, "refused": refused}
    if len(sys.argv) != 4 or sys.argv[1] not in cases or os.geteuid() != 0:
        print(__doc__, file=sys.stderr)
        return 2
    case, helper, desktop.API_BASE = sys.argv[1:]
    desktop.USER = NOBODY
    desktop.hold_lease_requests(desktop.API_BASE)
    as_nobody()
    print("case " + case, flush=True)
    try:
        cases[case](helper)
    except (OSError, EOFError, subprocess.TimeoutExpired) as error:
        check(False, f"{case}: {type(error).__name__}: {error}")
    return 1 if desktop.failures else 0


if __name__ == "__main__":
    sys.exit(main())
