#!/usr/bin/env python3
"""End to end: korvelant-devtool session start, as user 65534, through the real pkexec and a private
polkit (scripts/with-polkit) in a fresh network namespace, against a fake helper (fake_helper.py)
and against the real one, each installed in a root-owned 0755 directory beside an engine that a
test manifest names.

usage: e2e_test.py <korvelant-devtool> <scripts/with-polkit> <fake_helper.py> <control_wire.py>
                   <korvelant-network-helper> <service API base URL>

Runs as root (exits 77, which CTest reads as skipped, otherwise).
"""

import hashlib
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

NOBODY = 65534
TOKEN = "e2e-device-token"
WAIT = 60
RELEASE_URL = "https://github.com/SagerNet/sing-box/releases/download/v1.14.4/sing-box-1.14.4-linux-amd64.tar.gz"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


class World:
    """The program directory (root, 0755) with the helper and the engine, the test manifest, and a
    temporary directory of the user's own."""

    def __init__(self, helper, control_wire, api_base):
        self.root = tempfile.mkdtemp(prefix="korvelant-tunnel-e2e-")
        os.chmod(self.root, 0o755)
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin, 0o755)
        self.helper = os.path.join(self.bin, "korvelant-network-helper")
        shutil.copyfile(helper, self.helper)
        os.chmod(self.helper, 0o755)
        if control_wire is not None:
            shutil.copyfile(control_wire, os.path.join(self.bin, "control_wire.py"))
            os.chmod(os.path.join(self.bin, "control_wire.py"), 0o644)
        engine = b"an engine the test manifest names"
        with open(os.path.join(self.bin, "sing-box"), "wb") as f:
            f.write(engine)
        os.chmod(os.path.join(self.bin, "sing-box"), 0o755)
        self.manifest = os.path.join(self.root, "manifest.json")
        artifact = {"url": RELEASE_URL, "archive_sha256": "0" * 64,
                    "archive_entry": "sing-box-1.14.4-linux-amd64/sing-box",
                    "binary_sha256": hashlib.sha256(engine).hexdigest()}
        with open(self.manifest, "w", encoding="utf-8") as f:
            json.dump({"version": "1.14.4", "engines": {"x86_64-unknown-linux-gnu": artifact}}, f)
        os.chmod(self.manifest, 0o644)
        with open(self.helper + ".scenario", "w", encoding="utf-8") as f:
            json.dump({"uid": NOBODY, "token": TOKEN, "api_base_url": api_base}, f)
        self.tmp = os.path.join(self.root, "tmp")
        os.mkdir(self.tmp, 0o700)
        os.chown(self.tmp, NOBODY, NOBODY)

    def result(self):
        try:
            with open(self.helper + ".result", encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Devtool:
    """korvelant-devtool session start in a network namespace of its own (loopback only), under a
    private polkit, as user 65534; its output read a line at a time. It runs in a session of its
    own, whose process group holds everything the run starts (the private bus and polkitd, pkexec,
    the helper), so that the run is waited for, or ended, as a whole."""

    def __init__(self, devtool, with_polkit, world, rule_user, *options):
        inner = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                 "env", "TMPDIR=" + world.tmp, devtool, "session", "start", "--dir", world.bin,
                 "--manifest", world.manifest, "--token", TOKEN] + list(options)
        command = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                   with_polkit, rule_user, "--"] + inner
        self.devtool = os.path.realpath(devtool)
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        start_new_session=True)
        self.pending = b""

    def line(self):
        """The next line of output as JSON, or None when the output ends or nothing comes in time."""
        deadline = time.monotonic() + WAIT
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.pending += chunk
        text, self.pending = self.pending.split(b"\n", 1)
        print("devtool: " + text.decode(errors="replace"), flush=True)
        return json.loads(text)

    def send(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def interrupt(self):
        """SIGINT to the devtool itself, found among this run's processes."""
        for pid in descendants(self.process.pid):
            try:
                if os.readlink("/proc/%d/exe" % pid) == self.devtool:
                    os.kill(pid, signal.SIGINT)
                    return True
            except OSError:
                continue
        return False

    def finish(self):
        """The devtool's exit status, or None when it did not end in time (the run is then ended);
        either way nothing of the run is left afterwards."""
        try:
            status = self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            status = None
        self.close()
        return status

    def close(self):
        """Ends the devtool at once if it still runs (the case has given up on it), then waits until
        every other process of the run has ended, killing what is left after WAIT: pkexec and the
        helper outlive the devtool, which does not wait for them, and the test reads what the
        helper wrote only once it has ended."""
        group = self.process.pid
        if self.process.poll() is None:
            os.killpg(group, signal.SIGKILL)
        deadline = time.monotonic() + WAIT
        while running_in_group(group, self.process) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = running_in_group(group, self.process)
        if left:
            check(False, "the run's processes still ran after %d s: %r" % (WAIT, left))
            os.killpg(group, signal.SIGKILL)
        self.process.wait()
        while running_in_group(group, self.process):
            time.sleep(0.05)


def process_table():
    """Every process as pid -> (state, parent, process group), read after the last ")" of its stat."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            table[int(name)] = (fields[0], int(fields[1]), int(fields[2]))
        except (OSError, ValueError, IndexError):
            continue
    return table


def running_in_group(group, leader):
    """The processes of a process group that have not ended, by pid. The group's id stays theirs
    while any of them is left, so it names no other group meanwhile. The leader counts until it is
    reaped here."""
    found = [pid for pid, (state, _, pgrp) in process_table().items() if pgrp == group and state != "Z"]
    if leader.poll() is None and leader.pid not in found:
        found.append(leader.pid)
    return found


def descendants(root):
    children = {}
    for pid, (_, parent, _) in process_table().items():
        children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            found.append(child)
            todo.append(child)
    return found


def session_with_a_helper(devtool, with_polkit, doubles, api_base):
    world = World(*doubles, api_base)
    run = None
    try:
        run = Devtool(devtool, with_polkit, world, "nobody")
        started = run.line()
        check(started is not None and started.get("event") == "started", "the session starts")
        check(started is not None and started.get("status", {}).get("ready") is True, "with a verified tunnel")
        run.send("check\n")
        checked = run.line()
        check(checked is not None and checked.get("event") == "checked" and checked["status"]["ready"],
              "a check is answered with the helper's status")
        check(run.interrupt(), "the devtool is found to interrupt")
        stopped = run.line()
        check(stopped == {"event": "stopped"}, "SIGINT stops the session: %r" % stopped)
        check(run.finish() == 0, "the devtool exits 0")
        result = world.result()
        check(result is not None, "the helper ran and reported")
        if result is not None:
            for failure in result["failures"]:
                check(False, "helper: " + failure)
            check(result["commands"] == ["check", "stop"], "exactly one check, then stop: %r" % result["commands"])
        check(os.listdir(world.tmp) == [], "no request is left")
    finally:
        if run is not None:
            run.close()
        world.remove()


def a_prompt_nobody_answers(devtool, with_polkit, doubles, api_base):
    world = World(*doubles, api_base)
    run = None
    try:
        run = Devtool(devtool, with_polkit, world, "-", "--launch-limit", "3")
        failed = run.line()
        expected = {"kind": "permission", "stage": "approval_timeout", "native_code": None}
        check(failed == {"event": "failed", "error": expected}, "approval_timeout: %r" % failed)
        check(run.finish() == 1, "the devtool exits 1")
        check(world.result() is None, "the helper never ran")
        check(os.listdir(world.tmp) == [], "no request is left")
    finally:
        if run is not None:
            run.close()
        world.remove()


def the_real_helper_without_network(devtool, with_polkit, helper, api_base):
    """The shipped helper authenticates, then cannot reach the service from the empty namespace."""
    world = World(helper, None, api_base)
    run = None
    try:
        run = Devtool(devtool, with_polkit, world, "nobody")
        failed = run.line()
        expected = {"kind": "network", "stage": "helper_callback", "native_code": None}
        check(failed == {"event": "failed", "error": expected}, "the helper's network failure: %r" % failed)
        check(run.finish() == 1, "the devtool exits 1")
        check(os.listdir(world.tmp) == [], "no request is left")
    finally:
        if run is not None:
            run.close()
        world.remove()


def main():
    if os.geteuid() != 0:
        print("skipped: needs root for pkexec, polkit and network namespaces")
        return 77
    devtool, with_polkit, fake_helper, control_wire, real_helper, api_base = sys.argv[1:7]
    doubles = (fake_helper, control_wire)
    session_with_a_helper(devtool, with_polkit, doubles, api_base)
    a_prompt_nobody_answers(devtool, with_polkit, doubles, api_base)
    the_real_helper_without_network(devtool, with_polkit, real_helper, api_base)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
