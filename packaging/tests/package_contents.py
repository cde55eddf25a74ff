#!/usr/bin/env python3
"""Checks a korvelant-desktop .deb without installing it: its control fields, the owner, mode and
kind of every member, the files themselves (the helper's linkage, the production profile of both
programs, the polkit action, the desktop entry, the icons, the copyright file). A sing-box beside the
programs is accepted only as a package built from the release archive has it: the engine the
embedded manifest names, with its paragraph in the copyright file; a package without it has no
such paragraph either.

usage: package_contents.py <DEB> <project version> <production API base URL> <production portal base URL>
"""

import hashlib
import json
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
LIBEXEC = "usr/libexec/korvelant"
HELPER = f"/{LIBEXEC}/korvelant-network-helper"
ENGINE = f"{LIBEXEC}/sing-box"
EMBEDDED_MANIFEST = REPO / "tunnel-helper/protocol/data/engine-manifest.json"
ENGINE_PARAGRAPH = f"Files: {ENGINE}"
ACTION = "local.korvelant.desktop.network-helper"
ICON = re.compile(r"usr/share/icons/hicolor/(\d+)x(\d+)/apps/local\.korvelant\.desktop\.png")
FILES = {
    "usr/bin/korvelant-desktop",
    f"{LIBEXEC}/korvelant-desktop",
    f"{LIBEXEC}/korvelant-network-helper",
    "usr/share/applications/local.korvelant.desktop.desktop",
    "usr/share/doc/korvelant-desktop/copyright",
    "usr/share/polkit-1/actions/local.korvelant.desktop.policy",
}
ENTRY = {
    "Type": "Application",
    "Name": "korvelant",
    "Exec": "/usr/bin/korvelant-desktop",
    "Icon": "local.korvelant.desktop",
    "Terminal": "false",
    "Categories": "Network;",
}
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def fields(deb, version, portal_base):
    control = dict(re.findall(r"^([A-Za-z-]+): (.*)$", run("dpkg-deb", "-f", deb), re.M))
    expected = {
        "Package": "korvelant-desktop",
        "Version": version,
        "Architecture": "amd64",
        "Section": "net",
        "Homepage": portal_base,
        "Suggests": "gnome-keyring",
    }
    for name, value in expected.items():
        check(control.get(name) == value, f"{name}: {value!r}, got {control.get(name)!r}")
    check(bool(control.get("Maintainer")), "a Maintainer field")
    # Every library is linked, the tray's menu library too: nothing is left to a recommendation.
    check("Recommends" not in control, f"no Recommends: {control.get('Recommends')!r}")
    depends = [d.strip() for d in control.get("Depends", "").split(",")]
    for needed in ("pkexec", "default-dbus-session-bus | dbus-session-bus"):
        check(needed in depends, f"Depends names {needed!r}: {depends}")
    for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsecret-1-0", "libdbusmenu-glib4"):
        check(any(d.split()[0] == library for d in depends), f"dpkg-shlibdeps found {library}: {depends}")
    # No maintainer scripts, no conffiles: nothing runs at install and nothing is kept in /etc.
    with tempfile.TemporaryDirectory() as control_dir:
        run("dpkg-deb", "-e", deb, control_dir)
        members = sorted(p.name for p in Path(control_dir).iterdir())
        check(members == ["control", "md5sums"], f"control members: control and md5sums, got {members}")


def members(deb):
    """The package's members: path -> (mode text, owner, link target)."""
    listed = {}
    for line in run("dpkg-deb", "-c", deb).splitlines():
        mode, owner, _size, _date, _time, rest = line.split(None, 5)
        path, _, target = rest.partition(" -> ")
        listed[path.removeprefix("./").rstrip("/")] = (mode, owner, target)
    return listed


def contents(deb):
    listed = members(deb)
    files = set()
    for path, (mode, owner, target) in listed.items():
        check(owner == "root/root", f"{path} belongs to root/root, not {owner}")
        check(not set(mode[1:]) & set("sStT"), f"{path} has no set-id or sticky bit: {mode}")
        if mode.startswith("d"):
            check(mode == "drwxr-xr-x", f"folder {path} is 0755: {mode}")
            continue
        files.add(path)
        if mode.startswith("l"):
            check(path == "usr/bin/korvelant-desktop" and target == "../libexec/korvelant/korvelant-desktop",
                  f"the only link is usr/bin/korvelant-desktop -> ../libexec/korvelant/korvelant-desktop: {path} -> {target}")
        elif path.startswith(LIBEXEC + "/"):
            check(mode == "-rwxr-xr-x", f"program {path} is 0755: {mode}")
        else:
            check(mode == "-rw-r--r--", f"file {path} is 0644: {mode}")
    extra = {p for p in files - FILES if not ICON.fullmatch(p) and p != ENGINE}
    check(not extra, f"nothing beyond the programs, the entry, the action, the icons and the copyright: {sorted(extra)}")
    check(FILES <= files, f"every file is there; missing {sorted(FILES - files)}")
    icons = [p for p in files if ICON.fullmatch(p)]
    if not icons:
        print("note: the package holds no icons", flush=True)
    if ENGINE not in files:
        print("note: the package carries no sing-box engine", flush=True)
    return icons, ENGINE in files


def png_size(path):
    header = path.read_bytes()[:24]
    check(header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR", f"{path} is a PNG image")
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


def policy(root):
    tree = ElementTree.parse(root / "usr/share/polkit-1/actions/local.korvelant.desktop.policy")
    actions = tree.getroot().findall("action")
    check([a.get("id") for a in actions] == [ACTION], f"one action, {ACTION}")
    annotations = {a.get("key"): a.text for a in actions[0].findall("annotate")}
    check(annotations == {"org.freedesktop.policykit.exec.path": HELPER},
          f"exec.path is the installed helper and nothing more is annotated: {annotations}")
    defaults = {d.tag: d.text for d in actions[0].find("defaults")}
    check(defaults == {"allow_any": "auth_admin", "allow_inactive": "auth_admin", "allow_active": "auth_admin_keep"},
          f"administrator authentication, kept for the active session: {defaults}")
    check((root / HELPER.lstrip("/")).is_file() and (root / LIBEXEC / "korvelant-desktop").is_file(),
          "the helper the action names sits beside the real korvelant-desktop")


def desktop_entry(root):
    entry = root / "usr/share/applications/local.korvelant.desktop.desktop"
    validated = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
    check(validated.returncode == 0 and not validated.stdout.strip(),
          f"desktop-file-validate passes quietly: {validated.stdout}{validated.stderr}")
    lines = entry.read_text(encoding="utf-8").splitlines()
    check(lines[0] == "[Desktop Entry]", "the entry opens with [Desktop Entry]")
    keys = dict(line.split("=", 1) for line in lines[1:] if line)
    check(keys == ENTRY, f"the entry's keys: {keys}")


def programs(root, api_base):
    helper = root / HELPER.lstrip("/")
    desktop = root / LIBEXEC / "korvelant-desktop"
    linkage = subprocess.run([REPO / "scripts/check-helper-linkage", helper], check=False)
    check(linkage.returncode == 0, "the helper needs only the C runtime")
    for program in (desktop, helper):
        guard = subprocess.run([REPO / "scripts/check-helper-profile", program], check=False)
        check(guard.returncode == 0, f"{program.name} holds the production profile only")
        check(api_base.encode() in program.read_bytes(), f"{program.name} holds the production base {api_base}")


def engine(root, carried, copyright_lines):
    """The engine a release archive gives, and its copyright paragraph, or neither."""
    has_paragraph = ENGINE_PARAGRAPH in copyright_lines
    check(has_paragraph == carried,
          f"the copyright file has a paragraph for {ENGINE} exactly when the package carries it")
    if not carried:
        return
    manifest = json.loads(EMBEDDED_MANIFEST.read_text(encoding="utf-8"))
    linux = manifest["engines"]["x86_64-unknown-linux-gnu"]
    if has_paragraph:
        start = copyright_lines.index(ENGINE_PARAGRAPH)
        paragraph = (copyright_lines[start:] + [""])
        paragraph = paragraph[:paragraph.index("")]
        source = f"https://github.com/SagerNet/sing-box/tree/v{manifest['version']}"
        check("License: GPL-3.0-or-later" in paragraph and any(source in line for line in paragraph),
              f"the engine's paragraph gives its licence and its source at {source}: {paragraph}")
    digest = hashlib.sha256((root / ENGINE).read_bytes()).hexdigest()
    check(digest == linux["binary_sha256"],
          f"{ENGINE} is the engine the embedded manifest names: {digest}, not {linux['binary_sha256']}")


def files(deb, icons, carried, api_base):
    with tempfile.TemporaryDirectory() as extracted:
        root = Path(extracted)
        run("dpkg-deb", "-x", deb, extracted)
        policy(root)
        desktop_entry(root)
        programs(root, api_base)
        for icon in icons:
            width, height = ICON.fullmatch(icon).groups()
            check(png_size(root / icon) == (int(width), int(height)), f"{icon} is {width}x{height}")
        copyright_lines = (root / "usr/share/doc/korvelant-desktop/copyright").read_text(encoding="utf-8").splitlines()
        check(copyright_lines[0] == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
              "the copyright file is machine-readable")
        paragraphs = "\n".join(copyright_lines).split("\n\n")
        typeface = [p for p in paragraphs if p.startswith("Files: web/fonts/chillax-400.woff2")]
        check(len(typeface) == 1 and all(part in typeface[0] for part in (
            "Copyright: Copyright 2019-2021 Indian Type Foundry. All rights reserved.", "License: ITF-FFL",
            "Chillax", "https://fontshare.com/terms")), "the copyright file credits the panel's typeface")
        check("Copyright korvelant. All rights reserved." in paragraphs[0], "the copyright file states korvelant's own")
        engine(root, carried, copyright_lines)


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    deb, version, api_base, portal_base = sys.argv[1:]
    fields(deb, version, portal_base)
    icons, carried = contents(deb)
    files(deb, icons, carried, api_base)
    print(f"{len(failures)} failure(s) in the package's contents", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
