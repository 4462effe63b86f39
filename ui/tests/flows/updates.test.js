// The updates section: an installation followed through its events, and a failed check.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertClean, fake, openSettings, see, shot, updateStatus, withBrowser } from "./harness.js";

const env = withBrowser();

async function updates(answers) {
  const opened = await openSettings(env, answers);
  await see(opened.page, "Vórlix Fichiers 0.1.0-beta.5");
  return opened;
}

test("available, install, events up to restart_ready", async () => {
  const notes = "Nouveautés :\n  - envoi plus rapide\n  - corrections";
  const { page, problems } = await updates({
    get_update_status: { value: updateStatus("available", "0.2.0", notes) },
    install_update: { hold: true },
  });
  await see(page, "Version 0.2.0 disponible.");
  await see(page, "L’installation attend la fin du transfert en cours et peut fermer l’application.");
  assert.equal(await page.getByRole("button", { name: "Vérifier les mises à jour" }).count(), 0);
  const shownNotes = await page.getByText("Nouveautés :").evaluate((e) => [e.innerText, getComputedStyle(e).whiteSpace]);
  assert.deepEqual(shownNotes, [notes, "pre-wrap"]);
  await page.getByText("Installer la mise à jour").scrollIntoViewIfNeeded();
  await shot(page, "480x640-updates-available");

  await page.getByRole("button", { name: "Installer la mise à jour" }).click();
  await fake.waitHeld(page, "install_update");
  assert.deepEqual(await fake.calls(page, "install_update"), [{ version: "0.2.0" }]);
  await fake.emit(page, "update-status", updateStatus("downloading", "0.2.0"));
  await see(page, "Téléchargement…");
  assert.equal(await page.getByRole("button", { name: "Vérifier les mises à jour" }).isDisabled(), true);
  await fake.emit(page, "update-status", updateStatus("installing", "0.2.0", "Fin de l’opération de synchronisation en cours…"));
  await see(page, "Installation…");
  await see(page, "Fin de l’opération de synchronisation en cours…");
  assert.equal(await page.getByRole("status").textContent(), "Installation…");
  const done = updateStatus("restart_ready", "0.2.0", "Mise à jour installée. Quittez puis relancez Vórlix Fichiers.");
  await fake.emit(page, "update-status", done);
  await fake.answer(page, "get_update_status", { value: done });
  await fake.release(page, "install_update", { value: null });
  await see(page, "Mise à jour installée. Quittez puis relancez Vórlix Fichiers.");
  assert.equal(await page.getByRole("button", { name: "Vérifier les mises à jour" }).isDisabled(), false);
  await page.getByText("Mise à jour installée.").scrollIntoViewIfNeeded();
  await shot(page, "480x640-updates-restart-ready");
  assertClean(problems);
});

test("a failed check shows the core's detail and the fixed line", async () => {
  const { page, problems } = await updates({
    get_update_status: {
      seq: [{ value: updateStatus("unchecked") }, { value: updateStatus("error", null, "Impossible de vérifier les mises à jour. Réessayez plus tard.") }],
    },
    check_update: { fail: "manifest: statut 503" },
  });
  await page.getByRole("button", { name: "Vérifier les mises à jour" }).click();
  await see(page, "Impossible de terminer la mise à jour. Réessayez plus tard.");
  await fake.emit(page, "update-status", updateStatus("error", null, "Impossible de vérifier les mises à jour. Réessayez plus tard."));
  await see(page, "Impossible de vérifier les mises à jour. Réessayez plus tard.");
  assert.equal(await page.getByRole("alert").last().textContent(), "Impossible de terminer la mise à jour. Réessayez plus tard.");
  assert.equal(await page.getByText("manifest: statut 503").count(), 0);
  await page.getByText("Impossible de terminer").scrollIntoViewIfNeeded();
  await shot(page, "480x640-updates-error");
  assertClean(problems);
});
