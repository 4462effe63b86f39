#!/usr/bin/python3
"""A tour of the real window, view by view, for a person to look at.

    tour.py tour PROGRAM DRIVE_SERVICE OUTPUT_DIR

Runs as one more story of stories.py (same arguments, same service, seed and
artefacts on failure) and writes into OUTPUT_DIR/tour, each at 480 × 640 and
at the 420 × 560 minimum: the sign-in page, the first-run page, the main view
idle, the main view during a pass with its progress, the main view after a
pass failed on a file under "Quotas 2025", the main view with a file the
service could not take back ("⚠️ Non synchronisé") and a name it holds that
this device refuses, and the settings (top, the folders panel unfolded, and the end of
the tab).

With VORLIX_README_SHOT=<file.png> the idle main view at 480 × 640 is also
written there: that is how the README's picture is refreshed.
"""
import os
import shutil
import time

import stories
from harness import Atspi, find, page_has, page_texts, press, resize_window, wait_for, window_shot
from stories import OUT, look, signed_in_main_view

# The files the pass shown in progress brings.
PASS_FILES = 24


def scroll_into_view(name):
    """Scrolls the tab area until the control named `name` shows."""
    node = wait_for(f"the control “{name}”", lambda: find(name))
    node.get_component_iface().scroll_to(Atspi.ScrollType.ANYWHERE)


def look_during_pass(service):
    """Files appear on the service, their downloads held; "↻" starts the pass the shots catch."""
    folder = service.act("create_folder", name="Rapports")["id"]
    for n in range(PASS_FILES):
        service.act("create_file", parent=folder, name=f"Rapport {n + 1:02}.txt", content=f"rapport {n + 1}\n" * 400)
    # The first download is held until the shots are taken: the pass shows its progress until then.
    service.admin("faults/", {"kind": "hold", "method": "GET", "path": "/api/v1/drive/files/*/stream/"})
    press("Synchroniser maintenant")
    wait_for("the pass's progress in the header", lambda: page_has("Indicateur d'état : Synchronisation… ("),
             timeout=40)
    # The dot pulses during a pass: the window never holds still, so take it as it is.
    for width, height in ((480, 640), (420, 560)):
        resize_window(width, height)
        # The page lays itself out again a moment after the window changes size; without
        # waiting for stillness the shot would catch the old width, cut, over a blank header.
        time.sleep(1)
        window_shot(os.path.join(OUT, f"main-view-syncing-{width}x{height}.png"), still=False)
    resize_window(480, 640)
    service.admin("faults/release/", {})
    wait_for("“À jour” after the pass", lambda: page_has("Indicateur d'état : À jour"), timeout=90)


def look_at_refused_name(service):
    """A file named with a line break, which the service would never hand back: one "⚠️ Non synchronisé" row;
    and one the service holds in "Photos" under such a name, whose row names it inside that folder."""
    root, _ = stories.spaces()["Personnel"]
    with open(os.path.join(root, "liste\ncourses.txt"), "w") as f:
        f.write("pain\n")
    photos = next(i for i, path, _, trashed in service.rows("u:") if path == "Photos" and not trashed)
    service.act("create_file", parent=photos, name="serv\nligne.txt", content="ligne\n")
    press("Synchroniser maintenant")
    wait_for("the blocked row", lambda: any("nom non synchronisable" in t for t in page_texts()), timeout=60)
    # The page draws the line break as a space.
    wait_for("the refused name's row in its folder",
             lambda: any("Photos/serv" in t and "ligne.txt" in t for t in page_texts()), timeout=60)
    look("main-view-refused-name")


def look_at_failure_on_a_named_path(service):
    """A pass that fails on a file under "Quotas 2025" (its folder turned into a link): the words of the path
    choose nothing, the header gives the plain failure, never "Stockage plein"."""
    root, _ = stories.spaces()["Personnel"]
    folder = os.path.join(root, "Quotas 2025")
    os.mkdir(folder)
    with open(os.path.join(folder, "budget.xlsx"), "w") as f:
        f.write("budget\n")
    press("Synchroniser maintenant")
    wait_for("the file on the service", lambda: "Quotas 2025/budget.xlsx" in service.items("u:"), timeout=60)
    wait_for("“À jour”", lambda: page_has("Indicateur d'état : À jour"), timeout=60)
    away = os.path.join(root, "..", "quotas-away")
    os.rename(folder, away)
    os.symlink(away, folder)
    press("Synchroniser maintenant")
    wait_for("the failure in the header", lambda: any("Erreur de synchronisation" in t for t in page_texts()),
             timeout=60)
    assert not any("Stockage plein" in t for t in page_texts()), page_texts()
    look("main-view-failure-on-a-path")
    os.remove(folder)
    os.rename(away, folder)
    press("Synchroniser maintenant")
    wait_for("“À jour” again", lambda: page_has("Indicateur d'état : À jour"), timeout=60)


def story_tour(service, program):
    wait_for("the sign-in page", lambda: stories.check_commands_exist() or page_has("Se connecter à Vórlix"),
             timeout=30)
    look("sign-in")
    signed_in_main_view(on_first_run=lambda: look("first-run"))
    look("main-view")
    readme_shot = os.environ.get("VORLIX_README_SHOT")
    if readme_shot:
        shutil.copy(os.path.join(OUT, "main-view-480x640.png"), readme_shot)
    look_during_pass(service)
    look_at_failure_on_a_named_path(service)
    look_at_refused_name(service)
    press("Réglages")
    look("settings")
    press("▸ Dossiers synchronisés")
    wait_for("the folders panel", lambda: page_has("Rapports"))
    look("settings-folders")
    look("settings-end", prepare=lambda: scroll_into_view("Se déconnecter"))


stories.STORIES["tour"] = story_tour

if __name__ == "__main__":
    raise SystemExit(stories.main())
