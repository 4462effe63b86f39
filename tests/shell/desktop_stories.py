#!/usr/bin/python3
"""The program's start-up stories, run inside tests/support/desktop-session.

    desktop_stories.py STORY PROGRAM DRIVE_SERVICE SCREENSHOT_DIR

Each story starts the real program under Xvfb and openbox on a private bus
and watches it from outside: window map state and geometry (xwininfo), the
active window (xdotool), closing (wmctrl), files, the log and state.db.
"""
import base64
import hashlib
import json
import os
import re
import secrets
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tray_bus import wait_for  # noqa: E402

STORY, PROGRAM, DRIVE_SERVICE, SHOTS = sys.argv[1:5]
DATA_DIR = os.path.join(os.environ["XDG_DATA_HOME"], "app.vorlix.fichiers")
LOG_DIR = os.path.join(DATA_DIR, "logs")
TITLE = "Vórlix Fichiers"
BOX_TITLE = "Impossible de démarrer Vórlix Fichiers"
# A launch that ends by itself (handing over to the running instance, or
# refusing to start) is waited for until it ends: within a second on an idle
# machine, far longer under load; the bound only stops one that never would.
LAUNCH_ENDS = 90


def start(*args, env=None):
    return subprocess.Popen([PROGRAM, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)


def window_info(title=TITLE):
    """(id, map state, x, y, width, height) of the top-level window named `title`, or None."""
    out = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    wid = int(re.search(r"Window id: (0x[0-9a-f]+)", out.stdout).group(1), 16)
    field = lambda name: re.search(name + r":\s+(\S+)", out.stdout).group(1)
    return (wid, field("Map State"), int(field("Absolute upper-left X")), int(field("Absolute upper-left Y")),
            int(field("Width")), int(field("Height")))


def map_state(title=TITLE):
    info = window_info(title)
    return info[1] if info else None


def log_text():
    if not os.path.isdir(LOG_DIR):
        return ""
    names = sorted(n for n in os.listdir(LOG_DIR) if n.startswith("vorlix-fichiers.log."))
    return "".join(open(os.path.join(LOG_DIR, n), encoding="utf-8").read() for n in names)


def config(key):
    db = sqlite3.connect(f"file:{os.path.join(DATA_DIR, 'state.db')}?mode=ro", uri=True)
    try:
        row = db.execute("SELECT value FROM config WHERE key = ?1", (key,)).fetchone()
        return row[0] if row else None
    finally:
        db.close()


def set_configs(values):
    db = sqlite3.connect(os.path.join(DATA_DIR, "state.db"))
    with db:
        for key, value in values.items():
            db.execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", (key, value))
    db.close()


def mode(path):
    return oct(os.stat(path).st_mode & 0o777)


def worker_threads(pid):
    """The program's own worker threads, by the names it gives them (the web
    view's toolkit starts threads of its own, named like the program)."""
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm") as f:
            names.append(f.read().strip())
    return [n for n in names if n in ("sync", "watcher", "task")]


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def first_start_then_stop():
    """Creates state.db with a first start, then stops the program."""
    proc = start()
    wait_for("the window", lambda: map_state() == "IsViewable")
    stop(proc)


# ---- stories -----------------------------------------------------------------

def story_first_start():
    proc = start()
    wid, state, x, y, width, height = wait_for("the window", lambda: (i := window_info()) and i[1] == "IsViewable" and i)
    assert (width, height) == (480, 640), (width, height)
    # Centred on the 1280 × 1024 screen (the frame's title bar shifts the client area down).
    assert abs(x + width / 2 - 640) <= 4 and abs(y + height / 2 - 512) <= 30, (x, y)
    # The window's own content (the page) must paint: a blank client area has one colour.
    def painted():
        subprocess.run(["import", "-window", str(wid), os.path.join(SHOTS, "first-start-client.png")], check=True)
        return int(subprocess.run(["identify", "-format", "%k", os.path.join(SHOTS, "first-start-client.png")],
                                  capture_output=True, text=True).stdout) > 1
    wait_for("the page to paint", painted)
    subprocess.run(["import", "-window", "root", "-crop", f"{width + 40}x{height + 60}+{x - 20}+{y - 40}",
                    os.path.join(SHOTS, "first-start.png")], check=True)
    assert mode(DATA_DIR) == "0o700" and mode(LOG_DIR) == "0o700"
    # The names a failed start is checked for are those a good start shows.
    wait_for("the named workers", lambda: {"sync", "watcher"} <= set(worker_threads(proc.pid)))
    today = time.strftime("%Y-%m-%d", time.gmtime())
    log = open(os.path.join(LOG_DIR, f"vorlix-fichiers.log.{today}"), encoding="utf-8").read()
    assert f"INFO vorlix_drive_lib: démarrage de Vórlix Fichiers — logs dans {LOG_DIR}\n" in log, log
    entry = open(os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "app.vorlix.fichiers.desktop")).read()
    assert f'\nExec="{os.path.realpath(PROGRAM)}" --autostart\n' in entry, entry
    wait_for("the preference", lambda: config("autostart_preference") == "1")
    assert proc.poll() is None
    stop(proc)


def story_close_and_relaunch():
    proc = start()
    wid = wait_for("the window", lambda: (i := window_info()) and i[1] == "IsViewable" and i[0])
    subprocess.run(["wmctrl", "-c", TITLE], check=True)
    wait_for("the window to hide", lambda: map_state() == "IsUnMapped")
    time.sleep(0.5)
    assert proc.poll() is None, "closing the window ended the program"

    second = subprocess.run([PROGRAM], capture_output=True, timeout=LAUNCH_ENDS)
    assert second.returncode == 0, second
    wait_for("the window again", lambda: map_state() == "IsViewable")
    wait_for("the window to be active", lambda: subprocess.run(
        ["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip() == str(wid))

    subprocess.run(["wmctrl", "-c", TITLE], check=True)
    wait_for("the window to hide", lambda: map_state() == "IsUnMapped")
    at_login = subprocess.run([PROGRAM, "--autostart"], capture_output=True, timeout=LAUNCH_ENDS)
    assert at_login.returncode == 0, at_login
    time.sleep(1.5)
    assert map_state() != "IsViewable", "a second launch at login showed the window"
    assert proc.poll() is None
    stop(proc)


def story_autostart_cannot_be_enabled():
    open(os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart"), "w").close()
    proc = start()
    wait_for("the window", lambda: map_state() == "IsViewable")
    wait_for("the warning", lambda: re.search(
        r"WARN vorlix_drive_lib: activation du lancement au démarrage: \S", log_text()))
    assert config("autostart_preference") is None, "the preference was written although nothing was enabled"
    stop(proc)


def sign_in(base):
    """A refresh token of the service's default user, through the PKCE flow the program uses."""
    auth = json.load(urllib.request.urlopen(f"{base}/api/v1/auth/config/"))
    verifier = secrets.token_urlsafe(48)
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    redirect = "http://127.0.0.1:9/callback"
    query = urllib.parse.urlencode({
        "response_type": "code", "client_id": auth["desktop_client_id"], "redirect_uri": redirect,
        "scope": "openid profile email offline_access", "state": "s", "code_challenge": challenge,
        "code_challenge_method": "S256"})

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None

    try:
        urllib.request.build_opener(NoRedirect).open(f"{auth['authorization_endpoint']}?{query}")
        raise AssertionError("no redirect")
    except urllib.error.HTTPError as reply:
        location = reply.headers["Location"]
    code = urllib.parse.parse_qs(urllib.parse.urlparse(location).query)["code"][0]
    form = urllib.parse.urlencode([("grant_type", "authorization_code"), ("client_id", auth["desktop_client_id"]),
                                   ("code", code), ("redirect_uri", redirect), ("code_verifier", verifier)])
    tokens = json.load(urllib.request.urlopen(auth["token_endpoint"], form.encode()))
    claims = json.loads(base64.urlsafe_b64decode(tokens["access_token"].split(".")[1] + "=="))
    return f"{claims['iss']}|{claims['sub']}", tokens["refresh_token"]


def store_secret(account, token):
    import gi
    gi.require_version("Secret", "1")
    from gi.repository import Secret
    schema = Secret.Schema.new("app.vorlix.fichiers.Token", Secret.SchemaFlags.DONT_MATCH_NAME, {
        "service": Secret.SchemaAttributeType.STRING, "username": Secret.SchemaAttributeType.STRING,
        "target": Secret.SchemaAttributeType.STRING})
    assert Secret.password_store_sync(schema, {"service": "app.vorlix.fichiers", "username": account,
                                               "target": "default"}, Secret.COLLECTION_DEFAULT, "test", token, None)


def story_resume_restored():
    service = subprocess.Popen([DRIVE_SERVICE, "--port", "0", "--data", os.path.join(os.environ["HOME"], "drive"),
                                "--auto-approve"], stdout=subprocess.PIPE, text=True)
    try:
        base = service.stdout.readline().strip()
        account, token = sign_in(base)
        store_secret(account, token)
        first_start_then_stop()
        set_configs({"server_url": base, "keychain_account": account, "onboarding_done": "1"})
        proc = start("--autostart")
        wait_for("the restore", lambda: "INFO vorlix_drive_lib: session reprise depuis le trousseau" in log_text())
        time.sleep(1.5)
        assert map_state() != "IsViewable", "a restored session with its first run done showed the window"
        stop(proc)
    finally:
        stop(service)


def story_resume_nothing_stored():
    proc = start("--autostart")
    wait_for("the resume", lambda: "INFO vorlix_drive_lib: aucune session persistée" in log_text())
    wait_for("the window", lambda: map_state() == "IsViewable")
    stop(proc)


def story_resume_without_secret_service():
    first_start_then_stop()
    set_configs({"server_url": "http://127.0.0.1:9", "keychain_account": "http://127.0.0.1:9/oidc|alice"})
    proc = start("--autostart")
    wait_for("the resume", lambda: re.search(
        r"WARN vorlix_drive_lib: reprise de session échouée: trousseau indisponible: \S", log_text()))
    wait_for("the window", lambda: map_state() == "IsViewable")
    stop(proc)


def program_child(parent):
    """The program started by `parent` (dbus-run-session)."""
    for task in os.listdir(f"/proc/{parent}/task"):
        for child in open(f"/proc/{parent}/task/{task}/children").read().split():
            if open(f"/proc/{child}/comm").read().strip() == "vorlix-fichiers":
                return int(child)
    return None


def expect_failure_box(proc, error_text, own_window=True, pid=None):
    wait_for("the failure box", lambda: map_state(BOX_TITLE) == "IsViewable")
    if own_window:
        assert map_state() != "IsViewable", "the main window is shown beside the failure box"
    assert worker_threads(pid or proc.pid) == [], "worker threads were started"
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                          "org.freedesktop.DBus.ListNames"], capture_output=True, text=True).stdout
    assert "StatusNotifierItem" not in out, "a tray item exists"
    box = window_info(BOX_TITLE)
    subprocess.run(["import", "-window", str(box[0]), os.path.join(SHOTS, f"failure-box-{STORY}.png")], check=True)
    subprocess.run(["wmctrl", "-c", BOX_TITLE], check=True)
    assert proc.wait(10) == 1
    output = proc.stdout.read().decode()
    assert f"démarrage impossible: {error_text}" in output, output


def story_data_home_is_a_file():
    path = os.environ["XDG_DATA_HOME"]
    os.rmdir(path) if os.path.isdir(path) else None
    open(path, "w").close()
    proc = start()
    expect_failure_box(proc, "Not a directory (os error 20)")


def story_store_newer_than_program():
    first_start_then_stop()
    db = sqlite3.connect(os.path.join(DATA_DIR, "state.db"))
    db.execute("PRAGMA user_version = 99")
    db.close()
    proc = start()
    expect_failure_box(proc, "version de base trop récente : 99")


def story_instance_on_another_bus():
    first = start()
    wait_for("the window", lambda: map_state() == "IsViewable")
    # The same HOME on another private bus: the session-bus single instance cannot see the first.
    other = subprocess.Popen(["dbus-run-session", "--", PROGRAM], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    pid = wait_for("the second program", lambda: program_child(other.pid))
    expect_failure_box(other, f"instance déjà active : {DATA_DIR}/instance.lock", own_window=False, pid=pid)
    assert first.poll() is None and map_state() == "IsViewable"
    stop(first)


def story_no_session_bus():
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
    out = subprocess.run([PROGRAM], capture_output=True, text=True, env=env, timeout=LAUNCH_ENDS)
    assert out.returncode == 0, out
    assert out.stderr.startswith("Impossible de démarrer Vórlix Fichiers : "), out.stderr
    assert not os.path.exists(DATA_DIR), "a failed build touched the data directory"


STORIES = {name[len("story_"):]: f for name, f in globals().items() if name.startswith("story_")}

if __name__ == "__main__":
    os.makedirs(SHOTS, exist_ok=True)
    STORIES[STORY]()
    print(f"{STORY}: ok")
