// The settings tab: space toggle, selective synchronisation, folder change,
// resynchronisation, launch at login, recovery copies and signing out.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertClean, fake, openSettings, rootFolder, see, shot, withBrowser } from "./harness.js";

const env = withBrowser();

const folders = [rootFolder("f-docs", "Documents"), rootFolder("f-photos", "Photos", true)];

const settings = (answers) => openSettings(env, answers);

test("a failed space toggle comes back, reloads the list and shows the core's text", async () => {
  const { page, problems } = await settings({
    save_sync_contexts: { fail: "Les dossiers des espaces synchronisés ne peuvent être identiques ou imbriqués." },
  });
  await see(page, "Atelier Durand");
  await shot(page, "480x640-settings");
  await page.getByLabel("Atelier Durand", { exact: true }).click();
  await see(page, "Les dossiers des espaces synchronisés ne peuvent être identiques ou imbriqués.");
  assert.equal(await page.getByLabel("Atelier Durand", { exact: true }).isChecked(), true);
  assert.deepEqual(await fake.calls(page, "save_sync_contexts"), [
    { contexts: [{ slug: null, enabled: true }, { slug: "atelier", enabled: false }] },
  ]);
  assert.equal((await fake.calls(page, "list_sync_contexts")).length, 2);
  await page.getByRole("button", { name: "Fermer le message d'erreur" }).click();
  assert.equal(await page.getByText("identiques ou imbriqués").count(), 0);
  assertClean(problems);
});

test("the folder panel: load error, retry, failed save puts the ticks back", async () => {
  const { page, problems } = await settings({
    list_root_folders: { seq: [{ fail: "Impossible de joindre le serveur." }, { value: folders }] },
    set_selective_sync: { fail: "db verrouillée" },
  });
  const fold = page.getByRole("button", { name: "▸ Dossiers synchronisés" }).first();
  await fold.click();
  await see(page, "Impossible de charger les dossiers : Impossible de joindre le serveur.");
  await shot(page, "480x640-settings-panel-error");
  await page.getByRole("button", { name: "Réessayer" }).click();
  await see(page, "Documents");
  assert.equal(await page.getByLabel("Documents", { exact: true }).isChecked(), true);
  assert.equal(await page.getByLabel("Photos", { exact: true }).isChecked(), false);
  await shot(page, "480x640-settings-panel");

  await page.getByLabel("Documents", { exact: true }).click();
  await see(page, "Impossible de charger les dossiers : db verrouillée");
  assert.deepEqual(await fake.calls(page, "set_selective_sync"), [{ slug: null, excluded: ["f-docs", "f-photos"] }]);
  await page.getByRole("button", { name: "Réessayer" }).click();
  await see(page, "Documents");
  assert.equal(await page.getByLabel("Documents", { exact: true }).isChecked(), true);

  // Folding and unfolding again does not reload.
  await page.getByRole("button", { name: "▾ Dossiers synchronisés" }).click();
  await page.getByRole("button", { name: "▸ Dossiers synchronisés" }).first().click();
  assert.equal((await fake.calls(page, "list_root_folders")).length, 3);
  assertClean(problems);
});

test("every excluded folder is shown where it is, and a tick elsewhere sends them all back", async () => {
  const { page, problems } = await settings({
    list_root_folders: {
      value: [
        rootFolder("f-b", "Dossier B"),
        rootFolder("f-projets", "Projets"),
        rootFolder("f-c", "Dossier C", true, { path: "Projets/Dossier C", local_path: "Dossier C" }),
        rootFolder("f-old", "Ancien", true, { path: null, local_path: "Ancien", trashed: true }),
        rootFolder("f-lost", "f-lost", true, { path: null }),
        rootFolder("f-deep", "Dossier D", true, {
          path: "Clients/2025/Durand et associés/Chantier de la rue des Lilas/Dossier D",
        }),
      ],
    },
  });
  await page.getByRole("button", { name: "▸ Dossiers synchronisés" }).first().click();
  const nested = page.getByLabel("Projets/Dossier C", { exact: true });
  await nested.waitFor();
  assert.equal(await nested.isChecked(), false);
  assert.equal(await page.getByRole("checkbox", { name: "Dossier C", exact: true }).count(), 0);
  await see(page, "Copie sur cet appareil : Dossier C");
  const trashed = page.getByLabel("Ancien", { exact: true });
  assert.equal(await trashed.isChecked(), false);
  // Its notes are its description, for assistive technology too.
  const notes = await trashed.evaluate((box) => document.getElementById(box.getAttribute("aria-describedby")).innerText);
  assert.equal(notes, "Dans la corbeille du serveur\nCopie sur cet appareil : Ancien");
  await see(page, "Emplacement sur le serveur inconnu");
  await shot(page, "480x640-settings-panel-exclusions");
  await page.setViewportSize({ width: 420, height: 560 });
  await shot(page, "420x560-settings-panel-exclusions");

  await page.getByLabel("Dossier B", { exact: true }).click();
  await page.waitForFunction(() => window.__fake.called("set_selective_sync").length === 1);
  assert.deepEqual(await fake.calls(page, "set_selective_sync"), [
    { slug: null, excluded: ["f-b", "f-c", "f-old", "f-lost", "f-deep"] },
  ]);
  assert.equal(await nested.isChecked(), false);
  assertClean(problems);
});

test("folder change failure, resynchronisation cancelled then confirmed, recovery copies", async () => {
  const { page, problems } = await settings({
    choose_context_folder: { fail: "contexte inconnu" },
    "shell.message_box": { seq: [{ value: "Annuler" }, { value: "Resynchroniser" }] },
    resync_context: { fail: "Un déplacement interrompu doit être récupéré avant toute réinitialisation." },
    open_recovery_folder: { fail: "Aucune copie dans la quarantaine de cet espace." },
  });
  await page.getByRole("button", { name: "Modifier…" }).nth(1).click();
  await see(page, "contexte inconnu");
  assert.deepEqual(await fake.calls(page, "choose_context_folder"), [{ slug: "atelier" }]);

  const resync = page.getByRole("button", { name: "Resynchroniser l'espace Atelier Durand" });
  await resync.click();
  await page.waitForFunction(() => window.__fake.called("shell.message_box").length === 1);
  await resync.click();
  await page.waitForFunction(() => window.__fake.called("resync_context").length === 1);
  const boxes = await fake.calls(page, "shell.message_box");
  assert.deepEqual(boxes[0], {
    title: "Resynchroniser « Atelier Durand » ?",
    message:
      "L'espace repart d'un inventaire complet : les fichiers identiques sont conservés, le reste est re-téléchargé du serveur.",
    kind: "warning",
    buttons: ["Resynchroniser", "Annuler"],
  });
  assert.deepEqual(await fake.calls(page, "resync_context"), [{ slug: "atelier" }]);
  // The refusal is not shown, and the banner of the folder change stays.
  assert.equal(await page.getByText("Un déplacement interrompu").count(), 0);
  await see(page, "contexte inconnu");

  await page.getByRole("button", { name: "Copies de récupération — Personnel" }).click();
  await see(page, "Aucune copie dans la quarantaine de cet espace.");
  assert.equal(await page.getByText("contexte inconnu").count(), 0);
  assert.deepEqual(await fake.calls(page, "open_recovery_folder"), [{ slug: null }]);
  assertClean(problems);
});

test("launch at login: a failed read disables it, a failed save puts it back", async () => {
  const first = await settings({ get_autostart: { fail: "launch agent: indisponible" } });
  await see(first.page, "Impossible de lire le lancement au démarrage : launch agent: indisponible");
  assert.equal(await first.page.getByLabel("Lancer Vórlix Fichiers au démarrage").isDisabled(), true);
  await shot(first.page, "480x640-settings-autostart-error");
  assertClean(first.problems);

  const second = await settings({ set_autostart: { fail: "autostart: écriture impossible" } });
  const box = second.page.getByLabel("Lancer Vórlix Fichiers au démarrage");
  await box.waitFor();
  assert.equal(await box.isChecked(), true);
  await box.click();
  await see(second.page, "autostart: écriture impossible");
  assert.equal(await box.isChecked(), true);
  assert.deepEqual(await fake.calls(second.page, "set_autostart"), [{ enabled: false }]);
  assertClean(second.problems);
});

test("signing out shows the core's notice on the sign-in page", async () => {
  const notice =
    "Déconnexion locale effectuée. La révocation de la session sur le serveur n’a pas pu être confirmée ; vérifiez vos sessions dans les réglages du compte.";
  const { page, problems } = await settings({ logout: { value: notice } });
  await page.getByRole("button", { name: "Se déconnecter" }).click();
  await see(page, notice);
  await see(page, "Se connecter à Vórlix");
  await shot(page, "480x640-signed-out-notice");
  assertClean(problems);
});
