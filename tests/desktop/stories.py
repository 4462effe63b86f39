#!/usr/bin/python3
"""The whole program, end to end, inside tests/support/desktop-session.

    stories.py STORY PROGRAM DRIVE_SERVICE OUTPUT_DIR

Each story starts the local drive service and the shipped program itself and
drives the real window through AT-SPI. On failure OUTPUT_DIR/STORY keeps the
program's output and log files, the service's log and a screenshot, and the
report names them. Exit status 77 (skipped) when the program has no command
layer yet (the page reports its commands as not found).
"""
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import traceback
import urllib.error
import urllib.parse
import urllib.request

from harness import (DriveService, Program, keep_logs, page_has, page_texts, press, resize_window,
                     screenshot, toggle, tray_click, tray_shows, window_shown, wait_for, window_shot)

STORY, PROGRAM, DRIVE_SERVICE, OUTPUT = sys.argv[1:5]
OUT = os.path.join(OUTPUT, STORY)
STATE_DB = os.path.join(os.environ["XDG_DATA_HOME"], "app.vorlix.fichiers", "state.db")
SKIPPED = 77

SEED = {
    "personal": {"Documents/Bienvenue.txt": "Bienvenue dans Vórlix Fichiers.\n",
                 "Documents/Liste de courses.md": "- pain\n- café\n",
                 "Photos/légende.txt": "Vacances d'été\n"},
    "atelier": {"Projets/Plan.txt": "1. Esquisse\n2. Maquette\n"},
}


class NoCommandLayer(Exception):
    pass


def seed(service):
    for space_name, files in SEED.items():
        space = {"user": "alice"} if space_name == "personal" else {"user": "alice", "slug": space_name}
        folders = {}
        for path, content in files.items():
            folder, name = path.rsplit("/", 1)
            if folder not in folders:
                folders[folder] = service.act("create_folder", space, name=folder)["id"]
            service.act("create_file", space, parent=folders[folder], name=name, content=content)


def spaces():
    """The configured spaces: {name: (root_path, enabled)}."""
    db = sqlite3.connect(f"file:{STATE_DB}?mode=ro", uri=True)
    try:
        row = db.execute("SELECT value FROM config WHERE key = 'sync_contexts'").fetchone()
    finally:
        db.close()
    return {s["name"]: (s["root_path"], s.get("enabled", True)) for s in json.loads(row[0])} if row else {}


def local_files(root):
    """{relative path: sha256} of the files under `root`, outside ".vorlix"."""
    found = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d != ".vorlix"]
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return found


def check_commands_exist():
    if any("not found" in t and "Command" in t for t in page_texts()):
        raise NoCommandLayer("the page's commands are not found: this build has no command layer")


def signed_in_main_view(on_first_run=lambda: None):
    """Story 1's road to the main view: sign in through the browser, first run with "Atelier" off."""
    press("Se connecter à Vórlix")
    wait_for("the first-run page", lambda: check_commands_exist() or page_has("Terminer"), timeout=30)
    on_first_run()
    assert page_has("Personnel") and page_has("Atelier"), page_texts()
    toggle("Atelier")
    press("Terminer")
    wait_for("“À jour”", lambda: page_has("Indicateur d'état : À jour"), timeout=60)


def look(view, prepare=lambda: None):
    """Screenshots of the view at the default size and at the minimum, for a person to look at
    (`prepare` runs after each resize, e.g. to scroll)."""
    for width, height in ((480, 640), (420, 560)):
        resize_window(width, height)
        prepare()
        window_shot(os.path.join(OUT, f"{view}-{width}x{height}.png"))
    resize_window(480, 640)


# ---- stories -----------------------------------------------------------------------

def story_first_start(service, program):
    wait_for("the sign-in page", lambda: page_has("Se connecter à Vórlix"), timeout=30)
    look("sign-in")
    check_commands_exist()
    signed_in_main_view()
    personal_root, enabled = spaces()["Personnel"]
    assert enabled
    expected = {p: h for p, h in service.items("u:").items() if h is not None}
    wait_for("the seeded files on disk", lambda: local_files(personal_root) == expected, timeout=30)
    atelier_root, atelier_enabled = spaces()["Atelier"]
    assert not atelier_enabled and not os.path.exists(atelier_root), atelier_root
    wait_for("the tray's “À jour”", lambda: tray_shows("À jour"), timeout=15)
    look("main-view")


def config(key):
    db = sqlite3.connect(f"file:{STATE_DB}?mode=ro", uri=True)
    try:
        row = db.execute("SELECT value FROM config WHERE key = ?1", (key,)).fetchone()
        return row[0] if row else None
    finally:
        db.close()


def secrets_of(account):
    """The refresh tokens the secret store holds for `account`."""
    import gi
    gi.require_version("Secret", "1")
    from gi.repository import Secret
    service = Secret.Service.get_sync(Secret.ServiceFlags.LOAD_COLLECTIONS, None)
    items = service.search_sync(None, {"service": "app.vorlix.fichiers", "username": account},
                                Secret.SearchFlags.ALL | Secret.SearchFlags.UNLOCK | Secret.SearchFlags.LOAD_SECRETS,
                                None)
    return [item.get_secret().get_text() for item in items]


def refresh_refused(service, token):
    """True when the service's token endpoint refuses `token` with invalid_grant."""
    auth = json.load(urllib.request.urlopen(f"{service.base}/api/v1/auth/config/"))
    form = urllib.parse.urlencode([("grant_type", "refresh_token"), ("client_id", auth["desktop_client_id"]),
                                   ("refresh_token", token)]).encode()
    try:
        urllib.request.urlopen(auth["token_endpoint"], form)
    except urllib.error.HTTPError as refused:
        return refused.code == 400 and json.load(refused).get("error") == "invalid_grant"
    return False


def story_sign_out(service, program):
    wait_for("the sign-in page", lambda: check_commands_exist() or page_has("Se connecter à Vórlix"), timeout=30)
    signed_in_main_view()
    account = config("keychain_account")
    tokens = secrets_of(account)
    assert len(tokens) == 1, f"{len(tokens)} entries for {account}"
    assert service.live_sessions() == 1  # renewing the token here would use it up: it rotates
    press("Réglages")
    look("settings")
    press("Se déconnecter")
    wait_for("the sign-in page", lambda: page_has("Se connecter à Vórlix"), timeout=30)
    assert secrets_of(account) == [], "the account's entry is still in the secret store"
    assert refresh_refused(service, tokens[0]), "the service still renews the old refresh token"
    assert service.live_sessions() == 0


def story_restart(service, program):
    wait_for("the sign-in page", lambda: check_commands_exist() or page_has("Se connecter à Vórlix"), timeout=30)
    signed_in_main_view()
    personal_root, _ = spaces()["Personnel"]
    # Every change-feed read takes 4 s: the pass that the new file starts is still running when "Quitter" comes.
    service.admin("faults/", {"kind": "delay", "method": "GET", "path": "/api/v1/drive/sync/", "delay_ms": 4000,
                              "count": 1000})
    with open(os.path.join(personal_root, "pendant la passe.txt"), "w") as f:
        f.write("écrit pendant la passe\n")
    wait_for("a pass", lambda: tray_shows("Synchronisation"), timeout=40)
    tray_click("Quitter Vórlix Fichiers")
    assert program.proc.wait(30) == 0, program.proc.returncode
    service.admin("faults/", method="DELETE")
    browser_runs = service.live_sessions()

    at_login = Program(PROGRAM, os.path.join(OUT, "program-autostart.log"), service.base, "--autostart")
    try:
        wait_for("the session restored from the secret store",
                 lambda: "session reprise depuis le trousseau" in at_login.output(), timeout=30)
        wait_for("“À jour” in the tray", lambda: tray_shows("À jour"), timeout=60)
        assert not window_shown(), "a start at login with a stored session showed the window"
        assert service.live_sessions() == browser_runs, "a start at login signed in again"

        second = subprocess.run([PROGRAM], capture_output=True, timeout=30,
                                env=dict(os.environ, VORLIX_SERVER_URL=service.base))
        assert second.returncode == 0, second
        wait_for("the first program's window", window_shown, timeout=15)
        wait_for("its main view", lambda: page_has("Indicateur d'état : À jour"), timeout=30)
        assert at_login.proc.poll() is None
    finally:
        at_login.stop()


STORIES = {name[len("story_"):]: f for name, f in globals().items() if name.startswith("story_")}


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    service = DriveService(DRIVE_SERVICE, os.path.join(os.environ["HOME"], "drive"), os.path.join(OUT, "service.log"))
    program = None
    status = 0
    try:
        seed(service)
        program = Program(PROGRAM, os.path.join(OUT, "program.log"), service.base)
        STORIES[STORY](service, program)
        print(f"{STORY}: ok")
    except NoCommandLayer as skipped:
        print(f"{STORY}: skipped: {skipped}")
        status = SKIPPED
    except Exception:  # any failure: keep what shows it
        traceback.print_exc()
        screenshot(os.path.join(OUT, "failure.png"))
        print(f"{STORY}: FAILED; the page showed: {page_texts()!r}")
        status = 1
    finally:
        if program is not None:
            program.stop()
        service.stop()
        keep_logs(OUT)
    if status == 1:
        print(f"kept in {OUT}: program.log (its output), vorlix-fichiers.log.* (its log files), "
              "service.log, failure.png")
    return status


if __name__ == "__main__":
    sys.exit(main())
