#!/usr/bin/python3
"""scripts/run as a person uses it, inside tests/support/desktop-session.

    demo.py demo PROGRAM DRIVE_SERVICE OUTPUT_DIR

The script runs from a copy of the tree's layout whose build/ holds the built
program and service and whose cmake does nothing, on a free port. The
person's browser entry and mimeapps.list exist only in their own XDG folders
(desktop-session --browser): the sign-in must still find them. Beside the
running demo, `scripts/run --fresh` must refuse and leave every file of the
demo in place, and `scripts/run` must still bring the window back. Nothing may
be written in the person's home outside the demo folder, the synchronised
folders and the secret store. On failure OUTPUT_DIR/demo keeps the script's
output, the demo's logs and a screenshot.
"""
import glob
import os
import shutil
import socket
import stat
import subprocess
import sys
import traceback

import stories
from harness import TITLE, page_has, page_texts, screenshot, tray_click, wait_for, window_shown
from stories import OUT, config_in, secrets_of, signed_in_main_view, spaces_of

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run")
DEMO = os.path.join(os.environ["XDG_STATE_HOME"], "vorlix-fichiers-demo")
DEMO_DATA = os.path.join(DEMO, "data", "app.vorlix.fichiers")


def person_tree():
    """A tree with scripts/run and build/'s two programs, and a PATH whose cmake does nothing."""
    tree = os.path.join(os.environ["HOME"], "clone")
    links = {"scripts/run": os.path.realpath(SCRIPT), "build/src/vorlix-fichiers": stories.PROGRAM,
             "build/tools/drive-service/vorlix-drive-service": stories.DRIVE_SERVICE}
    for rel, target in links.items():
        os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
        os.symlink(target, os.path.join(tree, rel))
    stub = os.path.join(os.environ["HOME"], "stub-bin")
    os.makedirs(stub)
    with open(os.path.join(stub, "cmake"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(stub, "cmake"), 0o755)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, PATH=f"{stub}:{os.environ['PATH']}", PORT=str(port), NO_COLOR="1")
    env.pop("NO_AT_BRIDGE", None)
    return os.path.join(tree, "scripts", "run"), env, port


def demo_files():
    """The demo's files, relative to its folder, but SQLite's passing companions."""
    found = set()
    for folder, _, files in os.walk(DEMO):
        found |= {os.path.relpath(os.path.join(folder, n), DEMO) for n in files
                  if not n.endswith(("-wal", "-shm", "-journal"))}
    return found


def home_listing():
    """{path under HOME: (is a folder, size, mtime)}; a folder's own size and date change with its entries."""
    found = {}
    for folder, dirs, files in os.walk(os.environ["HOME"]):
        for name in dirs + files:
            path = os.path.join(folder, name)
            try:
                st = os.lstat(path)
            except FileNotFoundError:  # a passing file (a database's journal) gone since the folder was read
                continue
            found[path] = (True, 0, 0) if stat.S_ISDIR(st.st_mode) else (False, st.st_size, st.st_mtime_ns)
    return found


def written_outside_the_demo(before):
    """What the demo wrote in HOME (new, changed or removed) but for the places it may write: its own folder,
    the synchronised folders (and the parents made for them), the secret store's keyrings, the graphics
    driver's shader cache (shared by every program that draws with it) and the session's runtime folder."""
    places = [DEMO, os.path.join(os.environ["XDG_DATA_HOME"], "keyrings"),
              os.path.join(os.environ["XDG_CACHE_HOME"], "mesa_shader_cache"), os.environ["XDG_RUNTIME_DIR"]]
    places += [root for root, _ in spaces_of(os.path.join(DEMO_DATA, "state.db")).values()]
    inside = lambda path, place: path == place or path.startswith(place + os.sep)
    allowed = lambda path: any(inside(path, place) or (inside(place, path) and os.path.isdir(path))
                               for place in places)
    after = home_listing()
    return sorted(p for p in before.keys() | after.keys() if before.get(p) != after.get(p) and not allowed(p))


def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def story_demo(run, env, port, log):
    home_before = home_listing()
    demo = subprocess.Popen([run], env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_for("the sign-in page", lambda: page_has("Se connecter à Vórlix"), timeout=60)
        # The browser entry lives only in the person's own folders.
        signed_in_main_view()
        assert os.path.exists(os.path.join(DEMO, "config", "autostart", "app.vorlix.fichiers.desktop"))
        assert not os.path.exists(os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart"))
        account = config_in(os.path.join(DEMO_DATA, "state.db"), "keychain_account")
        assert len(secrets_of(account)) == 1

        before = demo_files()
        for rel in ("data/app.vorlix.fichiers/state.db", "data/app.vorlix.fichiers/instance.lock",
                    "drive/drive.db", "seeded"):
            assert rel in before, (rel, sorted(before))
        assert glob.glob(os.path.join(DEMO_DATA, "logs", "vorlix-fichiers.log.*")), sorted(before)
        fresh = subprocess.run([run, "--fresh"], env=env, capture_output=True, text=True, timeout=60)
        missing = before - demo_files()
        assert not missing, f"--fresh removed {sorted(missing)}: {fresh.stderr}"
        assert len(secrets_of(account)) == 1, "--fresh removed the demo account's secret-store entry"
        assert fresh.returncode != 0, fresh
        assert "the demo is running" in fresh.stderr and "Quitter" in fresh.stderr, fresh.stderr
        assert "nothing was removed" in fresh.stderr, fresh.stderr
        assert demo.poll() is None

        # The demo still answers: closed, its window comes back with `scripts/run`.
        subprocess.run(["wmctrl", "-c", TITLE], check=True)
        wait_for("the window to hide", lambda: not window_shown(), timeout=15)
        again = subprocess.run([run], env=env, capture_output=True, text=True, timeout=60)
        assert again.returncode == 0, again
        wait_for("the window shown again", window_shown, timeout=15)
        # Shown again, the window may start a pass.
        wait_for("“À jour” in the window shown again", lambda: page_has("Indicateur d'état : À jour"), timeout=30)

        tray_click("Quitter Vórlix Fichiers")
        assert demo.wait(30) == 0, demo.returncode
        assert port_free(port), "the demo's service still listens"
        written = written_outside_the_demo(home_before)
        assert not written, f"written outside {DEMO}: {written}"
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, 15)
            demo.wait(30)


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    run, env, port = person_tree()
    status = 0
    with open(os.path.join(OUT, "run.log"), "w") as log:
        try:
            story_demo(run, env, port, log)
            print("demo: ok")
        except Exception:  # any failure: keep what shows it
            traceback.print_exc()
            screenshot(os.path.join(OUT, "failure.png"))
            print(f"demo: FAILED; the page showed: {page_texts()!r}")
            status = 1
    for path in [os.path.join(DEMO, "service.log")] + glob.glob(os.path.join(DEMO_DATA, "logs", "*")):
        if os.path.exists(path):
            shutil.copy(path, OUT)
    if status:
        print(f"kept in {OUT}: run.log (the script's and the program's output), service.log, "
              "vorlix-fichiers.log.* (the program's log files), failure.png")
    return status


if __name__ == "__main__":
    sys.exit(main())
