#!/usr/bin/python3
"""The tray's stories: the real program signed in against the local drive
service, in a private desktop session with a status-notifier watcher, its tray
read and clicked over D-Bus as a desktop host does.

    tray_stories.py STORY PROGRAM DRIVE_SERVICE SCREENSHOT_DIR
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
from desktop_stories import (DATA_DIR, STORY, SHOTS, DRIVE_SERVICE, TITLE, first_start_then_stop, map_state,  # noqa: E402
                             set_configs, sign_in, start, stop, store_secret, log_text)
from tray_bus import Tray, wait_for  # noqa: E402


def find_tray():
    return wait_for("the tray item", Tray.find)


def wait_for_line(tray, line, timeout=30.0):
    """Waits until the title reads "Vórlix Fichiers — {line}", naming every title seen on the way if it never does."""
    seen = []

    def check():
        title = tray.prop("Title")
        if not seen or seen[-1] != title:
            seen.append(title)
        return title == f"{TITLE} — {line}"
    try:
        wait_for(f"the line {line}", check, timeout)
    except AssertionError:
        raise AssertionError(f"the line {line} never came; titles {seen}; log:\n{log_text()[-3000:]}")
    return wait_for("the menu", lambda: (m := tray.layout()) and m[0][1] == line and m)


def admin(base, path, body=None):
    request = urllib.request.Request(f"{base}/admin/{path}", data=json.dumps(body or {}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    urllib.request.urlopen(request).read()


def badge_of(tray):
    return os.path.basename(tray.prop("IconName"))


def wait_for_badge(tray, name, timeout=30.0):
    """The program may start a pass of its own at any time, which changes the badge for its length: wait."""
    wait_for(f"the badge {name}", lambda: badge_of(tray) == name, timeout)


def signed_in_program(space):
    """The drive service and the program signed in through a stored token, one enabled space at `space`."""
    service = subprocess.Popen([DRIVE_SERVICE, "--port", "0", "--data", os.path.join(os.environ["HOME"], "drive"),
                                "--auto-approve", "--admin"], stdout=subprocess.PIPE, text=True)
    base = service.stdout.readline().strip()
    account, token = sign_in(base)
    store_secret(account, token)
    first_start_then_stop()
    os.makedirs(space)
    an_hour_ago = time.time() - 3600  # settled files: uploaded at the first pass
    for i in range(20):
        path = os.path.join(space, f"fichier-{i}.txt")
        with open(path, "w") as f:
            f.write(f"contenu {i}\n" * 100)
        os.utime(path, (an_hour_ago, an_hour_ago))
    set_configs({"server_url": base, "keychain_account": account, "onboarding_done": "1",
                 "sync_contexts": json.dumps([{"slug": None, "name": "Personnel", "enabled": True,
                                               "root_path": space}])})
    return service, base, token


def opener_stub():
    """A file manager stub for folders under the private XDG folders: records what it is handed."""
    record = os.path.join(os.environ["HOME"], "opened.txt")
    apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    script = os.path.join(os.environ["HOME"], "record-opened")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "recorder.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={script} %u\nMimeType=inode/directory;\n")
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\ninode/directory=recorder.desktop\n")
    return record


def hold_change_feed(base):
    """The next pass waits on its change feed, showing that it is under way, until `release(base)`."""
    admin(base, "faults/", {"kind": "hold", "method": "GET", "path": "/api/v1/drive/sync/"})


def release(base):
    admin(base, "faults/release/")


def story_tray_states():
    space = os.path.join(os.environ["HOME"], "Vorlix")
    record = opener_stub()
    service, base, _ = signed_in_program(space)
    hold_change_feed(base)
    proc = start()
    try:
        tray = find_tray()
        wait_for("the first pass", lambda: tray.prop("Title").startswith(f"{TITLE} — Synchronisation"), 40)
        release(base)
        menu = wait_for_line(tray, "À jour")
        assert [e[1] for e in menu] == ["À jour", "---", "Ouvrir le dossier Vórlix Fichiers", "Réglages…", "---",
                                        "Quitter Vórlix Fichiers"], menu
        assert not menu[0][2]
        wait_for_badge(tray, "tray-none.png")

        tray.click("Ouvrir le dossier Vórlix Fichiers")
        wait_for("the opener", lambda: os.path.exists(record) and open(record).read())
        assert open(record).read().strip() in (space, "file://" + space), open(record).read()

        # Paused: the next cycle, woken by a local change, shows it.
        set_configs({"paused": "1"})
        with open(os.path.join(space, "encore.txt"), "w") as f:
            f.write("encore\n")
        wait_for_line(tray, "En pause", timeout=40)
        wait_for_badge(tray, "tray-pause.png")
        set_configs({"paused": "0"})

        # Server errors: the next pass fails.
        wait_for("the window", lambda: map_state() == "IsViewable")
        subprocess.run(["wmctrl", "-c", TITLE], check=True)
        wait_for("the window to hide", lambda: map_state() == "IsUnMapped")
        admin(base, "faults/", {"kind": "status", "method": "GET", "path": "/api/v1/drive/sync/", "status": 500,
                                "count": 1000})
        with open(os.path.join(space, "nouveau.txt"), "w") as f:
            f.write("nouveau\n")
        wait_for("the error", lambda: tray.prop("Title").startswith(f"{TITLE} — Erreur"), 40)
        # The failing service is retried: a new pass may be under way between two reads.
        menu = wait_for("the menu in error", lambda: (m := tray.layout()) and m[0][1].startswith("Erreur") and m)
        assert menu[0][2], "the status entry is disabled in error"
        wait_for_badge(tray, "tray-alert.png")
        tray.click(menu[0][1])
        wait_for("the window shown from the tray", lambda: map_state() == "IsViewable")

        assert proc.poll() is None
    finally:
        stop(proc)
        stop(service)


def story_signed_out():
    space = os.path.join(os.environ["HOME"], "Vorlix")
    service, base, token = signed_in_program(space)
    proc = start()
    try:
        tray = find_tray()
        wait_for_line(tray, "À jour")
        # The service ends the whole session, the renewed tokens included.
        auth = json.load(urllib.request.urlopen(f"{base}/api/v1/auth/config/"))
        form = urllib.parse.urlencode({"client_id": auth["desktop_client_id"], "refresh_token": token}).encode()
        urllib.request.urlopen(f"{base}/oidc/protocol/openid-connect/logout", form).read()
        with open(os.path.join(space, "apres.txt"), "w") as f:
            f.write("après\n")
        menu = wait_for_line(tray, "Déconnecté — reconnexion requise", timeout=40)
        assert menu[0][2], "the status entry is disabled when signed out"
        wait_for_badge(tray, "tray-alert.png")
    finally:
        stop(proc)
        stop(service)


def story_quit_during_a_pass():
    space = os.path.join(os.environ["HOME"], "Vorlix")
    service, base, _ = signed_in_program(space)
    proc = start()
    try:
        tray = find_tray()
        wait_for_line(tray, "À jour")
        # Read before the pass's publications: a person's click on a menu shown a moment ago.
        quit_id = tray.entry_id("Quitter Vórlix Fichiers")
        hold_change_feed(base)  # never released: quitting must not wait for the service
        with open(os.path.join(space, "tard.txt"), "w") as f:
            f.write("tard\n")
        wait_for("a pass", lambda: tray.prop("Title").startswith(f"{TITLE} — Synchronisation"), 40)
        began = time.monotonic()
        tray.click("Quitter Vórlix Fichiers", quit_id)
        assert proc.wait(30) == 0
        assert "checkpoint avant fermeture" not in log_text(), log_text()
        assert time.monotonic() - began < 20
    finally:
        stop(proc)
        stop(service)
    # Every database read without its "-wal" holds the last rows.
    for name in os.listdir(DATA_DIR):
        if not name.endswith(".db"):
            continue
        copy = os.path.join(SHOTS, f"{STORY}-{name}")
        shutil.copyfile(os.path.join(DATA_DIR, name), copy)
        live = sqlite3.connect(f"file:{os.path.join(DATA_DIR, name)}?mode=ro", uri=True)
        alone = sqlite3.connect(copy)
        for (table,) in live.execute("SELECT name FROM sqlite_master WHERE type = 'table'"):
            count = f"SELECT count(*) FROM \"{table}\""
            assert live.execute(count).fetchone() == alone.execute(count).fetchone(), (name, table)
        if name == "state.db":
            assert alone.execute("SELECT value FROM config WHERE key = 'last_successful_sync'").fetchone()
        live.close()
        alone.close()


STORIES = {name[len("story_"):]: f for name, f in globals().items() if name.startswith("story_")}

if __name__ == "__main__":
    os.makedirs(SHOTS, exist_ok=True)
    STORIES[STORY]()
    print(f"{STORY}: ok")
