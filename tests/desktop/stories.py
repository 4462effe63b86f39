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
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

from harness import (Atspi, DriveService, Program, ask_window_size, find, keep_logs, page_has, page_texts, press,
                     resize_window, screenshot, toggle, tray_click, tray_shows, tray_texts, window_geometry,
                     window_shown, wait_for, window_shot)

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
    return spaces_of(STATE_DB)


def spaces_of(state_db):
    db = sqlite3.connect(f"file:{state_db}?mode=ro", uri=True)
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


def keeps_its_minimum_size():
    """Asked for 300 × 400, the window manager keeps the window at 420 × 560 at least."""
    before = window_geometry()[2:]
    ask_window_size(300, 400)
    wait_for("the window manager's answer", lambda: (g := window_geometry()) and g[2:] != before, timeout=5)
    width, height = window_geometry()[2:]
    assert width >= 420 and height >= 560, f"the window went down to {width} × {height}"
    resize_window(480, 640)


# ---- stories -----------------------------------------------------------------------

def story_first_start(service, program):
    wait_for("the sign-in page", lambda: page_has("Se connecter à Vórlix"), timeout=30)
    look("sign-in")
    keeps_its_minimum_size()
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
    return config_in(STATE_DB, key)


def config_in(state_db, key):
    db = sqlite3.connect(f"file:{state_db}?mode=ro", uri=True)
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
    # The change-feed read of the pass that the new file starts is held: that pass is still running when
    # "Quitter" comes, and quitting must not wait for the service.
    service.admin("faults/", {"kind": "hold", "method": "GET", "path": "/api/v1/drive/sync/"})
    with open(os.path.join(personal_root, "pendant la passe.txt"), "w") as f:
        f.write("écrit pendant la passe\n")
    wait_for("a pass", lambda: tray_shows("Synchronisation"), timeout=40)
    tray_click("Quitter Vórlix Fichiers")
    assert program.proc.wait(30) == 0, program.proc.returncode
    service.admin("faults/release/", {})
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


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def place(root, rel_path, text):
    """Writes a file dated a minute back, as a copy brought in keeps its date, so that whichever pass
    comes first may send it: a file younger than 2 s is taken as still being written and left, with an
    error, for a pass 30 s later, and the program's own passes may come at any moment."""
    path = os.path.join(root, rel_path)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    a_minute_ago = time.time() - 60
    os.utime(path, (a_minute_ago, a_minute_ago))


def service_files(service):
    """{path: sha256} of the personal space's live files on the service."""
    return {p: h for p, h in service.items("u:").items() if h is not None}


def live_id(service, path):
    ids = [i for i, p, _, trashed in service.rows("u:") if p == path and not trashed]
    assert len(ids) == 1, f"{len(ids)} live items at {path}"
    return ids[0]


def in_step(service, root, want):
    """Both sides hold exactly the files `want` ({path: sha256}) says."""
    return local_files(root) == want and service_files(service) == want


def synchronised_start(service):
    """Signed in, first run done, the seeded files in the personal folder; its root."""
    wait_for("the sign-in page", lambda: check_commands_exist() or page_has("Se connecter à Vórlix"), timeout=30)
    signed_in_main_view()
    root, _ = spaces()["Personnel"]
    seeded = service_files(service)
    wait_for("the seeded files on disk", lambda: local_files(root) == seeded, timeout=30)
    return root, seeded


def story_both_ways(service, program):
    root, want = synchronised_start(service)
    documents = live_id(service, "Documents")

    # Up, with no click: the watcher's change settles and a pass sends it.
    place(root, "Documents/Écrit ici.txt", "écrit dans le dossier\n")
    want["Documents/Écrit ici.txt"] = sha256("écrit dans le dossier\n")
    wait_for("the folder's new file on the service", lambda: in_step(service, root, want), timeout=20)
    written_id = live_id(service, "Documents/Écrit ici.txt")

    # A new file and a rename on the service, with no click: the loop's own pass, 30 s on, brings them.
    service.act("create_file", parent=documents, name="Sans clic.txt", content="arrivé tout seul\n")
    service.act("rename", id=live_id(service, "Documents/Liste de courses.md"), name="Courses.md")
    want["Documents/Sans clic.txt"] = sha256("arrivé tout seul\n")
    want["Documents/Courses.md"] = want.pop("Documents/Liste de courses.md")
    wait_for("the service's new file and rename with no click", lambda: in_step(service, root, want), timeout=45)

    # Down, on "↻".
    service.act("create_file", parent=documents, name="Du serveur.txt", content="ajouté sur le serveur\n")
    want["Documents/Du serveur.txt"] = sha256("ajouté sur le serveur\n")
    press("Synchroniser maintenant")
    wait_for("the service's new file in the folder after “↻”", lambda: in_step(service, root, want), timeout=20)

    # A rename in the folder moves the same item on the service, it is not sent again.
    os.rename(os.path.join(root, "Documents/Écrit ici.txt"), os.path.join(root, "Documents/Renommé ici.txt"))
    want["Documents/Renommé ici.txt"] = want.pop("Documents/Écrit ici.txt")
    wait_for("the folder's rename on the service", lambda: in_step(service, root, want), timeout=20)
    assert live_id(service, "Documents/Renommé ici.txt") == written_id, "the rename was sent as a new file"

    # An edit on both sides while paused, so that the first pass sees both: both versions kept.
    press("Pause")
    wait_for("the pause", lambda: find("Reprendre"))
    edited = "Documents/Bienvenue.txt"
    service.act("edit", id=live_id(service, edited), content="modifié sur le serveur\n")
    place(root, edited, "modifié dans le dossier\n")
    want[edited] = sha256("modifié sur le serveur\n")
    press("Reprendre")

    def conflict_settled():
        copies = {p: h for p, h in local_files(root).items() if p not in want}
        return len(copies) == 1 and in_step(service, root, {**want, **copies}) and copies

    copies = wait_for("a conflict copy on both sides", conflict_settled, timeout=30)
    [(copy, kept)] = copies.items()
    assert copy.startswith("Documents/Bienvenue (conflit de ") and copy.endswith(".txt"), copy
    assert kept == sha256("modifié dans le dossier\n"), "the conflict copy does not hold the folder's edit"
    wait_for("the conflict in the activity", lambda: page_has("Conflit résolu (deux copies)"), timeout=10)


def emptied_folder(service):
    """The seeded files synchronised, then every one of them deleted from the folder by hand: the safety
    suspension on the page and in the tray. The folder's root and the seeded files."""
    root, seeded = synchronised_start(service)
    for name in os.listdir(root):
        if name != ".vorlix":
            shutil.rmtree(os.path.join(root, name))
    wait_for("the safety banner", lambda: page_has("Synchronisation suspendue par sécurité — Personnel"), timeout=30)
    wait_for("the tray's “Erreur : …”", lambda: (t := tray_texts()) and "Erreur : " in t[0], timeout=15)
    assert service_files(service) == seeded, "files left the service before any confirmation"
    return root, seeded


def story_safety_confirm(service, program):
    root, _ = emptied_folder(service)
    look("safety-banner")
    synchronised = {i for i, _, _, _ in service.rows("u:")}
    press("Examiner les suppressions…")
    wait_for("the question of the deletions", lambda: page_has("Placer 5 éléments de l’espace « Personnel »"))
    press("Supprimer ces éléments", Atspi.Role.PUSH_BUTTON)
    wait_for("the deletions on the service", lambda: service.items("u:") == {}, timeout=30)
    wait_for("“À jour”", lambda: page_has("Indicateur d'état : À jour"), timeout=30)
    # One more pass finds nothing left to do: it ends well, and no suspension comes back.
    last_pass = config("last_successful_sync")
    press("Synchroniser maintenant")
    wait_for("one more pass", lambda: config("last_successful_sync") != last_pass, timeout=30)
    wait_for("“À jour” after it", lambda: page_has("Indicateur d'état : À jour"), timeout=10)
    # Each synchronised item once in the trash, nothing sent again to be trashed anew.
    trashed = {i for i, _, _, gone in service.rows("u:") if gone}
    assert trashed == synchronised, (trashed, synchronised)
    assert not page_has("Synchronisation suspendue par sécurité"), page_texts()
    assert local_files(root) == {}


def story_safety_restore(service, program):
    root, seeded = emptied_folder(service)
    press("Restaurer depuis le serveur")
    wait_for("the files back from the service", lambda: in_step(service, root, seeded), timeout=30)
    wait_for("“À jour”", lambda: page_has("Indicateur d'état : À jour"), timeout=30)
    assert not any(gone for *_, gone in service.rows("u:")), "a restore put files in the service's trash"
    for path, content in SEED["personal"].items():
        with open(os.path.join(root, path), encoding="utf-8") as f:
            assert f.read() == content, path


def checked(name):
    node = wait_for(f"the check box “{name}”", lambda: find(name, Atspi.Role.CHECK_BOX))
    return node.get_state_set().contains(Atspi.StateType.CHECKED)


def folders_panel_shows(text):
    """The settings tab entered afresh, the personal space's folders loaded again: whether they show `text`."""
    press("Activité")
    press("Réglages")
    press("▸ Dossiers synchronisés")
    wait_for("the folders", lambda: page_has("Documents"), timeout=10)
    return page_has(text)


DEVIS = "Devis et factures de l’année 2025 pour le chantier de la rue des Lilas"


def story_exclusions(service, program):
    """Two folders left out in Réglages; on the service one moves into "Documents", the other goes to the trash.
    Both stay shown unticked, where they are; ticking off a third folder keeps them left out, and what is
    written here in the held copy stays here. A fourth, left out, then moved by the service into the third
    and ticked again, stays shown, ticked, waiting for the third, until that one is ticked too."""
    root, _ = synchronised_start(service)
    archives = service.act("create_folder", name="Archives")["id"]
    service.act("create_file", parent=archives, name="2019.txt", content="vieux\n")
    service.act("create_folder", name="Musique")
    service.act("create_folder", name=DEVIS)
    press("Synchroniser maintenant")
    wait_for("the new folders here", lambda: all(os.path.isdir(os.path.join(root, name)) for name in ("Musique", DEVIS)),
             timeout=30)
    press("Réglages")
    press("▸ Dossiers synchronisés")
    for name in ("Photos", "Archives"):
        toggle(name)
        wait_for(f"“{name}” unticked", lambda: not checked(name), timeout=10)
    wait_for("“À jour”", lambda: page_has("Indicateur d'état : À jour"), timeout=30)

    service.act("move", id=live_id(service, "Photos"), parent=live_id(service, "Documents"))
    service.act("trash", id=archives)
    place(root, "Photos/écrit ici.txt", "reste sur cet appareil\n")
    press("Synchroniser maintenant")
    wait_for("the moved folder at its new place", lambda: folders_panel_shows("Documents/Photos"), timeout=60)
    # A pass ending meanwhile loads the folders again: read them once they are shown whole.
    wait_for("both left out, with their notes",
             lambda: page_has("Copie sur cet appareil : Photos") and page_has("Dans la corbeille du serveur")
             and not checked("Documents/Photos") and not checked("Archives"), timeout=30)
    look("settings-exclusions")

    last_pass = config("last_successful_sync")
    toggle("Musique")
    wait_for("a pass after the tick", lambda: config("last_successful_sync") != last_pass, timeout=30)
    wait_for("the three left out", lambda: folders_panel_shows("Documents/Photos")
             and not any(checked(name) for name in ("Documents/Photos", "Archives", "Musique")), timeout=30)
    assert "Documents/Photos/écrit ici.txt" not in service.items("u:"), service.items("u:")
    assert os.path.isfile(os.path.join(root, "Photos/écrit ici.txt"))

    # Read before the untick: the pass it starts may end before the box reads unticked.
    last_pass = config("last_successful_sync")
    toggle(DEVIS)
    wait_for(f"“{DEVIS}” unticked", lambda: not checked(DEVIS), timeout=10)
    wait_for("a pass after the tick", lambda: config("last_successful_sync") != last_pass, timeout=30)
    service.act("move", id=live_id(service, DEVIS), parent=live_id(service, "Musique"))
    place(root, f"{DEVIS}/devis.txt", "écrit ici\n")
    press("Synchroniser maintenant")
    inside = f"Musique/{DEVIS}"
    wait_for("the moved folder inside the left-out one", lambda: folders_panel_shows(inside), timeout=60)
    last_pass = config("last_successful_sync")
    toggle(inside)
    wait_for("a pass after ticking it", lambda: config("last_successful_sync") != last_pass, timeout=30)
    waiting = "En attente de la synchronisation de «\u00a0Musique\u00a0»"
    wait_for("the ticked one still shown, waiting", lambda: folders_panel_shows(inside) and page_has(waiting)
             and checked(inside) and not checked("Musique"), timeout=30)
    look("settings-waiting")
    assert not any(path.endswith("devis.txt") for path in service.items("u:")), service.items("u:")

    toggle("Musique")
    wait_for("what waited, sent", lambda: f"{inside}/devis.txt" in service.items("u:"), timeout=60)
    wait_for("nothing waiting any more", lambda: folders_panel_shows("Musique") and not page_has(waiting), timeout=30)

    # The space's folder away while folders are unticked: the main view says the folder is unavailable and how
    # to get out of a folder lost for good; once it is back, the passes go on.
    away = root + " (ailleurs)"
    os.rename(root, away)
    press("Activité")
    press("Synchroniser maintenant")
    wait_for_way_out("the folder")
    look("main-view-folder-away")
    os.rename(away, root)
    press("Synchroniser maintenant")
    wait_for("“À jour” once the folder is back", lambda: page_has("Indicateur d'état : À jour"), timeout=60)

    # The disk the folder lies on comes back mounted at another path, and "Modifier…" is given that path: the
    # new place is the folder itself, with the copies of the unticked folders. What was written in them stays
    # here, the trashed one stays in the trash, and Réglages names each one where the service holds it.
    disk = os.path.join(os.environ["HOME"], "DISQUE")
    moved_disk = disk + "3"
    os.makedirs(disk)
    place_on(disk)
    press("Activité")
    wait_for("“À jour” on the disk", lambda: page_has("Indicateur d'état : À jour"), timeout=60)
    os.rename(disk, moved_disk)
    press("Activité")
    press("Synchroniser maintenant")
    wait_for("the folder on the disk read as unavailable",
             lambda: any("dossier inaccessible" in t for t in page_texts()), timeout=60)
    # First an empty folder: the copies of the unticked folders may lie nowhere else, so the new place waits
    # as the old one did, and says the way out; nothing is made there.
    # The chooser left by Escape, then by its ✕, changes nothing: the same place, still read as unavailable.
    before = spaces()["Personnel"]
    for way in ("Escape", "close"):
        chooser, main = open_chooser()
        if way == "Escape":
            subprocess.run(["xdotool", "key", "--clearmodifiers", "Escape"], check=True)
        else:
            subprocess.run(["wmctrl", "-i", "-c", hex(chooser)], check=True)
        wait_for(f"the chooser gone after {way}", lambda: active_window() == main, timeout=20)
        assert program.proc.poll() is None, f"the program ended after {way}"
        assert spaces()["Personnel"] == before, spaces()
    press("Activité")
    wait_for_way_out("the folder on the disk")
    empty = os.path.join(os.environ["HOME"], "AUTRE")
    os.makedirs(empty)
    place_on(empty)
    press("Activité")
    press("Synchroniser maintenant")
    wait_for_way_out("the empty place")
    look("main-view-empty-place")
    assert os.listdir(empty) == [], os.listdir(empty)
    root = place_on(moved_disk)
    press("Activité")
    press("Synchroniser maintenant")
    wait_for("“À jour” at the new place", lambda: page_has("Indicateur d'état : À jour"), timeout=60)
    wait_for("each unticked folder named where the service holds it",
             lambda: folders_panel_shows("Documents/Photos") and page_has("Dans la corbeille du serveur")
             and not page_has("Emplacement sur le serveur inconnu")
             and not any(checked(name) for name in ("Documents/Photos", "Archives")), timeout=30)
    look("settings-after-modifier")
    assert not [p for _, p, _, trashed in service.rows("u:") if p == "Archives" and not trashed], \
        "the trashed folder's copy went up"
    assert not any(p.endswith("écrit ici.txt") for p in service.items("u:")), service.items("u:")
    assert os.path.isfile(os.path.join(root, "Photos/écrit ici.txt"))


def wait_for_way_out(what):
    """The main view reads the space's folder, `what`, as unavailable and says how to get out of one lost for
    good (tick every unticked folder again, then resync)."""
    wait_for(f"{what} read as unavailable, with the way out",
             lambda: any("dossier inaccessible" in t and "cochez de nouveau ses dossiers décochés" in t
                         for t in page_texts()), timeout=60)


def open_chooser():
    """"Modifier…" in Réglages: the chooser's window, once focused, and the main window's."""
    press("Réglages")
    main = active_window()
    press("Modifier…")
    return wait_for("the chooser focused", lambda: (w := active_window()) != main and w, timeout=20), main


def place_on(folder):
    """"Modifier…" in Réglages, the chooser given `folder` as a person types it: the space's new root."""
    open_chooser()
    # The chooser opens on its recent files, where nothing can be chosen: to the home folder first (Alt+Home),
    # then the folder named in the location bar.
    for keys in (["key", "alt+Home"], ["key", "ctrl+l"], ["type", folder]):
        subprocess.run(["xdotool", keys[0], "--clearmodifiers", keys[1]], check=True)
    press("Choisir", Atspi.Role.PUSH_BUTTON)
    return wait_for(f"the space's folder in {folder}",
                    lambda: (r := spaces()["Personnel"][0]).startswith(folder + "/") and r, timeout=20)


def active_window():
    out = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip()
    return int(out) if out else None


def save_dialog_open():
    return find("Enregistrer", Atspi.Role.PUSH_BUTTON) is not None


def story_closed_dialogs(service, program):
    """The diagnostic export's save dialog ended by Escape, by its ✕ and by "Annuler", several times in a
    row: each goes away and the program lives on with its window."""
    wait_for("the sign-in page", lambda: check_commands_exist() or page_has("Se connecter à Vórlix"), timeout=30)
    signed_in_main_view()
    press("Réglages")
    main = active_window()
    for way in ("Escape", "close", "Escape", "close", "Annuler", "Escape", "close"):
        press("Exporter un diagnostic sans noms de fichiers")
        wait_for("the save dialog", save_dialog_open, timeout=20)
        dialog = wait_for("the save dialog focused", lambda: (w := active_window()) != main and w, timeout=20)
        if way == "Escape":
            subprocess.run(["xdotool", "key", "--clearmodifiers", "Escape"], check=True)  # to the focused dialog
        elif way == "close":
            subprocess.run(["wmctrl", "-i", "-c", hex(dialog)], check=True)  # the window manager's ✕
        else:
            press("Annuler", Atspi.Role.PUSH_BUTTON)
        wait_for(f"the dialog gone after {way}", lambda: not save_dialog_open(), timeout=20)
        assert program.proc.poll() is None, f"the program ended after {way}"
    time.sleep(5)  # a destroyed dialog's memory used again brought the program down seconds later
    assert program.proc.poll() is None, "the program ended after the dialogs"
    assert window_shown() and page_has("Exporter un diagnostic sans noms de fichiers"), page_texts()
    output = program.output()
    assert "GTK_IS_WIDGET" not in output and "invalid unclassed pointer" not in output, output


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
