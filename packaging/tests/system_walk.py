#!/usr/bin/python3
"""The whole-system walk of the installed korvelant-desktop, driven as its user drives it.

scripts/test-system runs this file twice, in the namespaces where the systest package is installed:

  system_walk.py watch VIEW_FILE
      As root, in the background: what the user cannot see. Every 0.2 s it writes VIEW_FILE (JSON,
      replaced whole): each korvelant-network-helper process seen so far and each process below it,
      with uid, PKEXEC_UID and whether it still runs; the entries of /run/korvelant-network; and how
      many trace pages the stand-in engine has served (one per connection check).

  system_walk.py walk SETTINGS_FILE
      As the user, inside scripts/with-display --accessibility and scripts/with-keyring
      --on-session-bus: starts the accessibility bus, the fake StatusNotifierWatcher and the fake
      Discord, then /usr/bin/korvelant-desktop, and walks it by pressing the page's buttons by their
      accessible names (AT-SPI) and the tray's rows and left click through the watcher, closing the
      window as a window manager would (Xlib through ctypes), with a screenshot per step.
      SETTINGS_FILE: {"out", "view", "scenario", "service_log", "discord_record", "fake_watcher"}.

Every wait is bounded, and generously: nothing here is timed. Standard library, python3-gi and
gir1.2-atspi-2.0 (Debian's, for /usr/bin/python3) only, and libX11 through ctypes.
"""

import ctypes
import ctypes.util
import json
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import warnings

HELPER = "/usr/libexec/korvelant/korvelant-network-helper"
STAGE_ROOT = "/run/korvelant-network"
DISCORD = "/usr/share/discord/Discord"
DESKTOP = "/usr/bin/korvelant-desktop"
WAIT = 120  # seconds: the bound of every wait
POLL = 0.5

CONNECT = "Conectar conta pelo navegador"
VERIFIED = "Discord configurado. Conexão verificada."
TRAY_VERIFIED = "korvelant — Discord configurado"


# --- as root: what the user cannot see -------------------------------------------------------------

def process_facts(pid):
    """(ppid, start time, uid, exe) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read().decode("latin-1")
        fields = stat[stat.rindex(")") + 2:].split()
        with open(f"/proc/{pid}/status", encoding="latin-1") as f:
            uid = int(next(line for line in f if line.startswith("Uid:")).split()[1])
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            exe = ""
        return int(fields[1]), int(fields[19]), uid, exe
    except (OSError, ValueError, StopIteration):
        return None


def pkexec_uid(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            for entry in f.read().split(b"\0"):
                if entry.startswith(b"PKEXEC_UID="):
                    return entry.split(b"=", 1)[1].decode("latin-1")
    except OSError:
        pass
    return None


def watch(view_file):
    seen = {}  # (pid, start time) -> record
    while True:
        facts = {}
        for name in os.listdir("/proc"):
            if name.isdigit():
                found = process_facts(int(name))
                if found is not None:
                    facts[int(name)] = found
        for pid, (ppid, start, uid, exe) in facts.items():
            # Below a helper first: a child it forked shows the helper's exe until it runs its own.
            role, parent = None, ppid
            while role is None and parent in facts and parent != 0:
                if facts[parent][3] == HELPER:
                    role = "below_helper"
                parent = facts[parent][0] if facts[parent][0] != parent else 0
            if role is None and exe == HELPER:
                role = "helper"
            key = f"{pid}:{start}"
            if role is not None and key not in seen:
                seen[key] = {"pid": pid, "role": role, "uid": uid, "pkexec_uid": pkexec_uid(pid)}
            if key in seen:
                seen[key]["exe"] = exe
        for key, record in seen.items():
            pid, start = (int(part) for part in key.split(":"))
            record["running"] = pid in facts and facts[pid][1] == start
        try:
            stage = sorted(os.listdir(STAGE_ROOT))
        except OSError:
            stage = None
        traces = 0
        try:
            with open(os.path.join(STAGE_ROOT, "fake-engine.log"), encoding="utf-8", errors="replace") as f:
                traces = sum(1 for line in f if '"event": "http_request"' in line)
        except OSError:
            pass
        view = {"processes": list(seen.values()), "stage": stage, "traces": traces}
        with open(view_file + ".tmp", "w", encoding="utf-8") as f:
            json.dump(view, f)
        os.chmod(view_file + ".tmp", 0o644)
        os.replace(view_file + ".tmp", view_file)
        time.sleep(0.2)


# --- as the user: the walk -------------------------------------------------------------------------

class WalkFailed(Exception):
    pass


class TrayRefused(WalkFailed):
    """The fake watcher's answer to a command that the tray item, or the watcher, refused."""


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)
    return condition


def wait_for(what, probe, limit=WAIT):
    """Polls probe() until it gives something true, which it returns; fails the walk after limit."""
    end = time.monotonic() + limit
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise WalkFailed(f"waited {limit} s for {what}")
        time.sleep(POLL)


class Accessibility:
    """The accessible tree of every application on the display's accessibility bus."""

    def __init__(self):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, GLib
        self.Atspi, self.GLib = Atspi, GLib
        Atspi.init()
        # A call that times out may still have been carried out, and a press must not be sent twice:
        # give a loaded machine far more than the library's 0.8 s, and the application's start as much.
        Atspi.set_timeout(30_000, 30_000)

    def nodes(self):
        """(role, name, text, node) of every node, in tree order, walked afresh."""
        found = []

        def visit(node, depth):
            if depth > 60:
                return
            try:
                role, name = node.get_role_name(), node.get_name() or ""
                text = ""
                if "Text" in node.get_interfaces():
                    text = self.Atspi.Text.get_text(node, 0, -1) or ""
                found.append((role, name, text, node))
                for i in range(node.get_child_count()):
                    child = node.get_child_at_index(i)
                    if child is not None:
                        visit(child, depth + 1)
            except self.GLib.Error:
                pass  # a node that went away while the page changed: the next walk sees the new page

        desktop = self.Atspi.get_desktop(0)
        try:
            apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
        except self.GLib.Error:
            return found  # the registry itself did not answer: nothing is seen this time
        for app in filter(None, apps):
            try:
                app.clear_cache()
            except self.GLib.Error:
                continue
            visit(app, 0)
        return found

    def texts(self):
        return [text or name for _, name, text, _ in self.nodes() if text or name]

    def shows(self, wanted):
        return any(wanted in text for text in self.texts())

    def button(self, name):
        for role, node_name, _, node in self.nodes():
            if role == "push button" and node_name.strip() == name:
                return node
        return None

    def actions(self, node):
        """The names of the node's actions; none for a node that has gone."""
        if "Action" not in node.get_interfaces():
            return []
        Action = self.Atspi.Action
        with warnings.catch_warnings():
            # Marked deprecated, but its replacement is not in Debian 12's libatspi yet.
            warnings.simplefilter("ignore", DeprecationWarning)
            return [Action.get_action_name(node, i) for i in range(Action.get_n_actions(node))]

    def press(self, name):
        """Finds the button and presses it in one step. The page may redraw between an earlier look
        and this one, leaving a node that has gone (no actions, or an error from the bus): the button
        is then found again, within the walk's bound. A press the application took is never sent
        again; a live button that offers actions, but not "press", fails the walk at once."""
        offered = None  # the actions of the last button found

        def pressed():
            nonlocal offered
            node = self.button(name)
            if node is None:
                return False
            try:
                offered = self.actions(node)
                if offered and "press" not in offered:
                    raise WalkFailed(f'the button "{name}" has the actions {offered}, not "press"')
                return "press" in offered and self.Atspi.Action.do_action(node, offered.index("press"))
            except self.GLib.Error:
                offered = None
                return False

        try:
            wait_for(f'the button "{name}" to take a press', pressed)
        except WalkFailed as error:
            if offered == []:
                raise WalkFailed(f'the button "{name}" has the actions [], not "press"') from error
            raise
        print(f'pressed "{name}"', flush=True)

    def frame(self, title):
        return any(role == "frame" and name == title for role, name, _, _ in self.nodes())


class Tray:
    """The fake StatusNotifierWatcher: the tray as a desktop's panel shows it."""

    def __init__(self, program, log_path):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(log_path, "w"), text=True)
        self.lines = queue.Queue()
        self.registered = []
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        end = time.monotonic() + WAIT
        while True:
            try:
                answer = self.lines.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                raise WalkFailed(f"the fake watcher did not answer {text!r}")
            if "registered" in answer:
                self.registered.append(answer["registered"])
                continue
            if "error" in answer:
                raise TrayRefused(f"the fake watcher: {answer['error']}")
            return answer

    def rows(self):
        return self.command("menu")["menu"]

    def status_line(self):
        """The menu's first row; empty while no item has registered."""
        try:
            rows = self.rows()
        except WalkFailed as error:
            if "no tray item" in str(error):
                return ""
            raise
        return rows[0]["label"] if rows else ""

    def click(self, label):
        """Reads the rows and clicks the one with this label in one step. A click the item refused
        (its menu, or the item itself, changed since the rows were read) is tried again on rows read
        afresh, within the walk's bound; a click the item took is never sent again."""
        refusal = None

        def clicked():
            nonlocal refusal
            try:
                ids = [row["id"] for row in self.rows() if row["label"] == label]
                if not ids:
                    refusal = f'no tray row "{label}"'
                    return False
                return self.command(f"click {ids[0]}")
            except TrayRefused as error:
                refusal = str(error)
                return False

        try:
            wait_for(f'the tray row "{label}" to take a click', clicked)
        except WalkFailed as error:
            if refusal is None:
                raise
            raise WalkFailed(f"{error} (last: {refusal})") from error
        print(f'clicked the tray row "{label}"', flush=True)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=WAIT)


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", XClientMessage), ("pad", ctypes.c_long * 24)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_short),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class Windows:
    """Just enough Xlib (through ctypes) to close the program's window as a window manager does, with
    WM_DELETE_WINDOW, and to see whether it is mapped. Xvfb runs no window manager."""

    IS_VIEWABLE = 2
    CLIENT_MESSAGE = 33

    def __init__(self):
        x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.POINTER(XEvent)]
        x.XFlush.argtypes = [ctypes.c_void_p]
        # A window listed by one request may be gone by the next (a popup that closed). Xlib's own
        # handler would end the walk on that error, without its report; here the request just fails.
        handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        x.XSetErrorHandler.restype = ctypes.c_void_p
        x.XSetErrorHandler.argtypes = [handler]
        self.on_error = handler(lambda display, event: 0)  # held: Xlib keeps only the pointer
        x.XSetErrorHandler(self.on_error)
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise WalkFailed("cannot open the X display")

    def mapped(self, window):
        attributes = XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)):
            return False
        return attributes.map_state == self.IS_VIEWABLE

    def find(self, title):
        """The mapped top-level window with this title, or None."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, self.x.XDefaultRootWindow(self.display), ctypes.byref(root),
                                 ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
            return None
        found = None
        for i in range(count.value):
            name = ctypes.c_char_p()
            if self.x.XFetchName(self.display, children[i], ctypes.byref(name)) and name.value is not None:
                if name.value.decode("utf-8", "replace") == title and self.mapped(children[i]):
                    found = children[i]
                self.x.XFree(name)
        if children:
            self.x.XFree(children)
        return found

    def close(self, window):
        event = XEvent()
        event.client.type = self.CLIENT_MESSAGE
        event.client.window = window
        event.client.message_type = self.x.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.l[0] = self.x.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        self.x.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.x.XFlush(self.display)


class Walk:
    def __init__(self, settings):
        self.settings = settings
        self.out = settings["out"]
        self.shots = 0
        with open(settings["scenario"], encoding="utf-8") as f:
            scenario = json.load(f)
        self.bodies = {route["path"]: [json.loads(r["body"]) for r in route["responses"] if "body" in r]
                       for route in scenario["routes"]}
        self.user_code = self.bodies["/v1/pairing/start"][0]["user_code"]
        self.device_token = self.bodies["/v1/pairing/poll"][-1]["device_token"]
        # Every token the service hands out: none may leave the program but to the service.
        self.canaries = sorted({value for bodies in self.bodies.values() for body in bodies
                                for key, value in body.items() if key.endswith("_token")})
        self.ui = None
        self.tray = None
        self.desktops = []

    # -- helpers --

    def screenshot(self, name):
        # For review only: the page may paint a moment after its accessible tree changed.
        time.sleep(1)
        self.shots += 1
        path = os.path.join(self.out, f"{self.shots:02d}-{name}.png")
        result = subprocess.run(["import", "-window", "root", path], capture_output=True, text=True)
        check(result.returncode == 0, f"screenshot {name}: {result.stderr.strip()}")

    def view(self):
        try:
            with open(self.settings["view"], encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def records(self):
        """The fake Discord's record: one dict per process it started as, in order."""
        try:
            with open(self.settings["discord_record"], encoding="utf-8") as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        records = []
        for line in lines:
            fields = dict(re.findall(r"(\w+)=(\S*)", line.split(" argv=")[0]))
            argv = line.split(" argv=", 1)[1] if " argv=" in line else ""
            fields["argv"] = argv.split("\x1f") if argv else []
            records.append(fields)
        return records

    def service_requests(self):
        with open(self.settings["service_log"], encoding="utf-8") as f:
            return [json.loads(line) for line in f if '"kind":"request"' in line]

    def start_desktop(self, number):
        log = open(os.path.join(self.out, f"desktop-{number}.log"), "w")
        process = subprocess.Popen([DESKTOP], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.desktops.append(process)
        wait_for('the window "korvelant"', lambda: self.ui.frame("korvelant") or process.poll() is not None)
        if process.poll() is not None:
            raise WalkFailed(f"korvelant-desktop ended with {process.returncode} before its window showed")
        return process

    def wait_exit(self, process, what):
        try:
            status = process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise WalkFailed(f"korvelant-desktop did not exit after {what}")
        check(status == 0, f"korvelant-desktop exited {status} after {what}")

    def helpers_gone(self):
        view = self.view()
        return view is not None and view["processes"] and not any(p["running"] for p in view["processes"])

    def no_session_folder(self):
        view = self.view()
        return view is not None and not any(e.startswith("session-") for e in view["stage"] or [])

    def verified(self):
        return self.ui.shows(VERIFIED) and self.tray.status_line() == TRAY_VERIFIED

    # -- the steps --

    def start(self):
        # The accessibility bus the program's toolkit and WebKit look for on the session bus.
        subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                         stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.out, "at-spi.log"), "w"))
        wait_for("the accessibility bus", lambda: subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
            capture_output=True, text=True).stdout.find("boolean true") >= 0)
        self.ui = Accessibility()
        self.tray = Tray(self.settings["fake_watcher"], os.path.join(self.out, "fake-watcher.log"))
        # Discord already runs when the user first starts the program.
        subprocess.Popen([DISCORD], start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
        wait_for("the fake Discord", lambda: len(self.records()) >= 1)

    def step1_pairing(self):
        self.start_desktop(1)
        wait_for(f'the button "{CONNECT}"', lambda: self.ui.button(CONNECT))
        self.screenshot("window")
        self.ui.press(CONNECT)
        wait_for(f"the pairing code {self.user_code}", lambda: self.ui.shows(self.user_code))
        self.screenshot("pairing-code")

    def step2_connected(self):
        wait_for(f'"{VERIFIED}" in the panel and the tray', self.verified, limit=3 * WAIT)
        self.screenshot("connected")
        view = self.view()
        helpers = [p for p in view["processes"] if p["role"] == "helper" and p["running"]]
        check(len(helpers) == 1, f"one helper runs: {view['processes']}")
        for helper in helpers:
            check(helper["uid"] == 0, f"the helper runs as root: {helper}")
            check(helper["pkexec_uid"] == str(os.getuid()), f"the helper's PKEXEC_UID is the user's: {helper}")
        check(any(p["role"] == "below_helper" and p["running"] for p in view["processes"]),
              f"the engine runs below the helper: {view['processes']}")
        check(any(e.startswith("session-") for e in view["stage"] or []),
              f"a session folder in {STAGE_ROOT}: {view['stage']}")
        tmpdir = os.environ.get("TMPDIR", "/tmp")
        left = [e for e in os.listdir(tmpdir) if e.startswith("korvelant-request-")]
        check(not left, f"the request folder is gone from {tmpdir}: {left}")
        records = self.records()
        check(len(records) == 2, f"Discord was stopped and started once more: {records}")
        if len(records) == 2:
            check(records[1]["argv"] == ["--no-proxy-server"], f"Discord relaunched with --no-proxy-server: {records}")
            check(not os.path.exists(f"/proc/{records[0]['pid']}"), f"the first Discord ended: {records[0]}")

    def step3_check(self):
        traces = self.view()["traces"]
        check(traces >= 1, "the stand-in engine served the connection's first check")
        self.tray.click("Verificar conexão")
        wait_for("a connection check through the engine", lambda: self.view()["traces"] > traces)
        wait_for(f'"{VERIFIED}" in the panel and the tray after the check', self.verified)
        self.screenshot("checked")

    def step3_back_from_tray(self):
        """Closed, the window waits in the tray; the host's left click on the item brings it back."""
        windows = Windows()
        window = windows.find("korvelant")
        check(window is not None, 'the window "korvelant" is mapped')
        if window is None:
            return
        props = self.tray.command("props")["props"]
        check(props["ItemIsMenu"] is False and props["pixmaps"] == ["64x64"],
              f"the item takes the left click itself and shows its 64 x 64 image: {props}")
        windows.close(window)
        wait_for('the window "korvelant" to close to the tray', lambda: not windows.mapped(window))
        check(self.desktops[-1].poll() is None, "closing the window leaves the program running")
        self.screenshot("closed-to-tray")
        self.tray.command("activate")
        print("activated the tray item (a host's left click)", flush=True)
        wait_for('the window "korvelant" back from the tray', lambda: windows.find("korvelant"))
        self.screenshot("back-from-tray")

    def step4_quit(self):
        self.ui.press("Sair")
        wait_for('the button "Sair do korvelant"', lambda: self.ui.button("Sair do korvelant"))
        self.screenshot("exit-view")
        self.ui.press("Sair do korvelant")
        self.wait_exit(self.desktops[-1], '"Sair do korvelant"')
        wait_for("the helper and the engine to end", self.helpers_gone)
        wait_for(f"no session folder in {STAGE_ROOT}", self.no_session_folder)
        self.screenshot("quit")

    def step5_second_start(self):
        pairings = sum(1 for r in self.service_requests() if r["target"] == "/v1/pairing/start")
        self.start_desktop(2)
        wait_for(f'"{VERIFIED}" in the panel and the tray', self.verified, limit=3 * WAIT)
        self.screenshot("connected-again")
        now = sum(1 for r in self.service_requests() if r["target"] == "/v1/pairing/start")
        check(now == pairings, "the second start pairs no more")
        # The Discord this start relaunched runs direct already (no proxy auto-config): restoring
        # the direct connection leaves it running as it is; only a pending restart, a Discord with a
        # proxy auto-config or a Discord that is not running is (re)started.
        records = self.records()
        direct = records[-1]
        check(direct["argv"] == ["--no-proxy-server"], f"Discord runs direct: {direct}")
        self.ui.press("Sair")
        self.ui.press("Restaurar conexão direta e sair")
        self.wait_exit(self.desktops[-1], '"Restaurar conexão direta e sair"')
        wait_for("the helper and the engine to end", self.helpers_gone)
        wait_for(f"no session folder in {STAGE_ROOT}", self.no_session_folder)
        check(len(self.records()) == len(records), f"Discord was left as it ran: {self.records()}")
        check(os.path.exists(f"/proc/{direct['pid']}"), f"the direct Discord still runs: {direct}")
        self.screenshot("restored")

    def final_checks(self):
        """No token outside the program but towards the service; the calls the service saw."""
        places = [os.path.join(self.out, f"desktop-{n}.log") for n in range(1, len(self.desktops) + 1)]
        places.append(self.settings["discord_record"])
        user_folders = [os.environ.get(name) for name in ("HOME", "TMPDIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                                          "XDG_DATA_HOME", "XDG_CACHE_HOME")]
        for folder in filter(None, user_folders):
            for root, _, files in os.walk(folder):
                places.extend(os.path.join(root, name) for name in files)
                for name in files:
                    check(name != "credentials.json", f"no credentials.json: {os.path.join(root, name)}")
        scanned = 0
        for place in sorted(set(places)):
            try:
                with open(place, "rb") as f:
                    data = f.read()
            except OSError:
                continue  # a socket, or a file a web process removed meanwhile
            scanned += 1
            for canary in self.canaries:
                check(canary.encode() not in data, f"the token {canary} is in {place}")
        print(f"scanned {scanned} files for {len(self.canaries)} tokens", flush=True)
        check(any("/keyrings/" in place for place in places), "the keyring's file was among them")

        calls = [f"{r['method']} {r['target']}" for r in self.service_requests()]
        with open(os.path.join(self.out, "service-calls.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(calls) + "\n")
        expected = ["GET /v1/client/policy", "POST /v1/pairing/start", "POST /v1/pairing/poll",
                    "POST /v1/pairing/poll", "POST /v1/pairing/poll", "POST /v1/tunnel/lease"]
        position = 0
        for call in calls:
            if position < len(expected) and call == expected[position]:
                position += 1
        check(position == len(expected), f"the service saw {expected} in this order: {calls}")
        check(calls.count("POST /v1/pairing/start") == 1, f"one pairing: {calls}")
        for r in self.service_requests():
            if r["target"] == "/v1/tunnel/lease":
                auth = [v for n, v in r["headers"] if n.lower() == "authorization"]
                check(auth == [f"Bearer {self.device_token}"], f"the lease call carries the device token: {auth}")

    def dump_tree(self):
        try:
            with open(os.path.join(self.out, "accessible-tree.txt"), "w", encoding="utf-8") as f:
                for role, name, text, _ in self.ui.nodes():
                    f.write(f"{role}\t{name!r}\t{text!r}\n")
        except Exception as error:  # only a report of a walk that already failed
            print(f"no accessible tree: {error}", flush=True)

    def run(self):
        steps = [self.step1_pairing, self.step2_connected, self.step3_check, self.step3_back_from_tray,
                 self.step4_quit, self.step5_second_start]
        try:
            self.start()
            for number, step in enumerate(steps, 1):
                print(f"== step {number}: {step.__name__.split('_', 1)[1]}", flush=True)
                step()
            print("== final checks", flush=True)
            self.final_checks()
        except WalkFailed as error:
            failures.append(str(error))
            print(f"FAILED: {error}", flush=True)
            self.screenshot("failed")
            if self.ui is not None:
                self.dump_tree()
        finally:
            for process in self.desktops:
                if process.poll() is None:
                    process.terminate()
                    try:
                        process.wait(timeout=WAIT)
                    except subprocess.TimeoutExpired:
                        process.kill()
            if self.tray is not None:
                self.tray.close()
            self.end_discords()
            self.keep_reports()
        return 1 if failures else 0

    def keep_reports(self):
        """The failure reports the program wrote in its configuration folder, into the artifacts:
        the folder goes with the display's and keyring's private folders when the walk ends."""
        xdg = os.environ.get("XDG_CONFIG_HOME", "")
        config = xdg if xdg.startswith("/") else os.path.join(os.environ["HOME"], ".config")
        for name in ("network-failure.json", "discord-failure.json"):
            try:
                shutil.copy(os.path.join(config, "korvelant", name), self.out)
            except OSError:
                pass  # the program wrote no such report

    def end_discords(self):
        """The fake Discords still running end with the walk: the program leaves the one it
        relaunched running, as it should a user's. Each is named by its pid and start time, so a
        reused pid is never signalled."""
        for record in self.records():
            try:
                pid, start = int(record["pid"]), int(record["start"])
                run = os.pidfd_open(pid)
            except (KeyError, ValueError, OSError):
                continue  # not a whole record, or gone already
            try:
                facts = process_facts(pid)
                if facts is not None and facts[1] == start:
                    signal.pidfd_send_signal(run, signal.SIGKILL)
                    select.select([run], [], [], WAIT)
            finally:
                os.close(run)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "watch":
        watch(sys.argv[2])
    if len(sys.argv) == 3 and sys.argv[1] == "walk":
        with open(sys.argv[2], encoding="utf-8") as f:
            settings = json.load(f)
        sys.exit(Walk(settings).run())
    print(__doc__, file=sys.stderr)
    sys.exit(2)


if __name__ == "__main__":
    main()
