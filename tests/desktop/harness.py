"""The whole program under test, seen from outside, inside tests/support/desktop-session.

The shipped binary runs against the local drive service (a child process on a
loopback port chosen by the system); the test sees what a person sees: the
window's controls and texts through AT-SPI (by accessible name), the tray over
D-Bus, files on disk and the service's items (its database, read only).
Nothing in the program is switched for the test.
"""
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import json
import urllib.request

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tray_bus import Tray, wait_for  # noqa: E402,F401  (wait_for is the stories' too)

# Every AT-SPI call waits this long for its reply (the library's own default,
# under a second, fails a press that a busy machine answers late though it took
# effect): the stories wait for a press's effect, not for a fast reply.
Atspi.set_timeout(30_000, 30_000)

TITLE = "Vórlix Fichiers"
APP_ID = "app.vorlix.fichiers"


class DriveService:
    """The local drive service in a child process, with its admin interface."""

    def __init__(self, binary, data_dir, log_path):
        self.data_dir = data_dir
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([binary, "--port", "0", "--data", data_dir, "--auto-approve", "--admin"],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.base = self.proc.stdout.readline().strip()
        assert self.base.startswith("http://127.0.0.1:"), f"the service did not start: {self.base!r}"

    def admin(self, path, body=None, method="POST"):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"{self.base}/admin/{path}", data, {"Content-Type": "application/json"},
                                         method=method)
        with urllib.request.urlopen(request) as reply:
            text = reply.read()
        return json.loads(text) if text else None

    def act(self, op, space=None, **fields):
        return self.admin("act/", {"op": op, "space": space or {"user": "alice"}, **fields})

    def rows(self, space_prefix):
        """[(id, path, content hash or None for folders, trashed)] of every item, trashed ones included,
        of the spaces whose key starts so."""
        db = sqlite3.connect(f"file:{os.path.join(self.data_dir, 'drive.db')}?mode=ro", uri=True)
        try:
            rows = db.execute("SELECT id, is_folder, name, parent_id, content_hash, trashed_at, space FROM items"
                              " WHERE space LIKE ?1", (space_prefix + "%",)).fetchall()
        finally:
            db.close()
        by_id = {r[0]: r for r in rows}

        def path(row):
            parts = [row[2]]
            while row[3] is not None and row[3] in by_id:
                row = by_id[row[3]]
                parts.insert(0, row[2])
            return "/".join(parts)

        return [(r[0], path(r), None if r[1] else r[4], r[5] is not None) for r in rows]

    def items(self, space_prefix):
        """{path: content hash or None for folders} of the live items of the spaces whose key starts so."""
        return {path: content for _, path, content, trashed in self.rows(space_prefix) if not trashed}

    def live_sessions(self):
        db = sqlite3.connect(f"file:{os.path.join(self.data_dir, 'drive.db')}?mode=ro", uri=True)
        try:
            return db.execute("SELECT count(*) FROM sessions WHERE revoked = 0").fetchone()[0]
        finally:
            db.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.log.close()


class Program:
    """The shipped program, its output kept in `log_path`."""

    def __init__(self, binary, log_path, server, *args):
        self.binary = binary
        self.log_path = log_path
        env = dict(os.environ, VORLIX_SERVER_URL=server, NO_COLOR="1")
        env.pop("NO_AT_BRIDGE", None)
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([binary, *args], stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


# ---- the window through AT-SPI ------------------------------------------------

def _walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except GLib.Error:
            continue
        yield from _walk(child, depth + 1)


def application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() in ("vorlix-fichiers", TITLE):
            return app
    return None


def _text_of(node):
    name = node.get_name() or ""
    text = node.get_text_iface()
    if text is not None:
        try:
            content = text.get_text(0, text.get_character_count())
        except GLib.Error:
            content = ""
        if content and content != name:
            return name + "\n" + content if name else content
    return name


def page_texts():
    """Every name and text the window exposes, in tree order."""
    app = application()
    if app is None:
        return []
    return [t for node in _walk(app) if (t := _text_of(node))]


def page_has(text):
    return any(text in t for t in page_texts())


def find(name, role=None):
    """The first control named `name` that can be acted on (and whose role is `role`, when given)."""
    app = application()
    if app is None:
        return None
    for node in _walk(app):
        if node.get_name() == name and (role is None or node.get_role() == role):
            action = node.get_action_iface()
            if action is not None and action.get_n_actions() > 0:
                return node
    return None


def press(name, role=None, timeout=20.0):
    node = wait_for(f"the control “{name}”", lambda: find(name, role), timeout)
    wait_for(f"“{name}” to be enabled",
             lambda: node.get_state_set().contains(Atspi.StateType.ENABLED), timeout)
    assert node.get_action_iface().do_action(0), f"pressing “{name}” failed"


def toggle(name):
    """Clicks the check box whose label is `name`."""
    press(name, Atspi.Role.CHECK_BOX)


# ---- the tray over D-Bus ---------------------------------------------------------

def tray_texts():
    """The tray's Title and its menu's labels (the first entry is the status line); empty while there is no tray."""
    try:
        tray = Tray.find()
        return [] if tray is None else [tray.prop("Title")] + [label for _, label, _ in tray.layout()]
    except GLib.Error:
        return []


def tray_shows(text):
    return any(text in t for t in tray_texts())


def tray_click(label):
    Tray.find().click(label)


# ---- artefacts -------------------------------------------------------------------

def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=False, capture_output=True)


def window_geometry():
    out = subprocess.run(["xwininfo", "-name", TITLE], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    field = lambda name: int(re.search(name + r":\s+(-?\d+)", out.stdout).group(1))
    return field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")


def window_shown():
    out = subprocess.run(["xwininfo", "-name", TITLE], capture_output=True, text=True).stdout
    return "IsViewable" in out


def window_shot(path, timeout=60.0, still=True):
    """The program's window alone, as the person sees it, once the page has painted (not one flat colour)
    and, when `still`, holds still (two captures half a second apart are the same; a view with an
    animation never does). A pass may start at any moment (the program's own come every 30 s) and its
    header pulses until it ends: the deadline leaves room for a whole pass on a busy machine."""
    last = [None]

    def take():
        geometry = window_geometry()
        if geometry is None:
            screenshot(path)
        else:
            x, y, w, h = geometry
            subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path],
                           check=False, capture_output=True)
        out = subprocess.run(["identify", "-format", "%k %#", path], capture_output=True, text=True).stdout.split()
        settled = len(out) == 2 and int(out[0]) > 8 and (out[1] == last[0] or not still)
        last[0] = out[1] if len(out) == 2 else None
        return settled

    wait_for("a painted window", take, timeout, step=0.5)


def ask_window_size(width, height):
    """Asks the window manager to resize the window, as a person dragging its corner would."""
    out = subprocess.run(["xwininfo", "-name", TITLE], capture_output=True, text=True, check=True).stdout
    wid = re.search(r"Window id: (0x[0-9a-f]+)", out).group(1)
    # By id: wmctrl matches titles through the locale, and the tests' may not be UTF-8.
    subprocess.run(["wmctrl", "-i", "-r", wid, "-e", f"0,-1,-1,{width},{height}"], check=True)


def resize_window(width, height):
    ask_window_size(width, height)
    wait_for(f"the window at {width} × {height}",
             lambda: (g := window_geometry()) and (g[2], g[3]) == (width, height), timeout=5)


def program_logs():
    """The program's daily log files."""
    logs = os.path.join(os.environ["XDG_DATA_HOME"], APP_ID, "logs")
    if not os.path.isdir(logs):
        return []
    return [os.path.join(logs, n) for n in sorted(os.listdir(logs))]


def keep_logs(out_dir):
    for path in program_logs():
        shutil.copy(path, out_dir)
