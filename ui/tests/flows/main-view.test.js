// The main view's states: idle, progress, signed out with a failed reconnect,
// safety suspension with a 2FA detail, and the storage thresholds.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  assertClean,
  fake,
  mainViewAnswers,
  openPage,
  see,
  shot,
  syncStatus,
  withBrowser,
} from "./harness.js";

const env = withBrowser();

const dotName = (page) => page.getByRole("img").first().getAttribute("aria-label");

// WCAG contrast of an element's text against its own background, from the computed colours
// (painted on a canvas to read them as sRGB whatever colour space the style sheet uses).
const contrast = (locator) =>
  locator.evaluate((element) => {
    const style = getComputedStyle(element);
    const context = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
    const luminance = (colour) => {
      context.clearRect(0, 0, 1, 1);
      context.fillStyle = colour;
      context.fillRect(0, 0, 1, 1);
      const [r, g, b] = [...context.getImageData(0, 0, 1, 1).data].map((v) => {
        const c = v / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [light, dark] = [luminance(style.color), luminance(style.backgroundColor)].sort((a, b) => b - a);
    return (light + 0.05) / (dark + 0.05);
  });

test("idle, progress, signed out with a failed reconnect", async () => {
  const { page, problems } = await openPage(env, mainViewAnswers({
    login: { fail: "ouverture du navigateur: aucun navigateur" },
  }));
  await see(page, "camille@example.test · Dernière synchro il y a 5 min");
  assert.equal(await dotName(page), "Indicateur d'état : À jour");
  await shot(page, "480x640-main-idle");

  await fake.emit(page, "sync-status", syncStatus("syncing", {
    progress: { done: 3, total: 10, current: "Documents/Comptes 2026/relevé de décembre.pdf" },
  }));
  await see(page, "Synchronisation… (3 / 10)");
  await see(page, "Documents/Comptes 2026/relevé de décembre.pdf");
  assert.equal(await dotName(page), "Indicateur d'état : Synchronisation… (3 / 10)");
  assert.match(await page.getByRole("img").first().getAttribute("class"), /animate-pulse/);
  await shot(page, "480x640-main-progress");

  await fake.emit(page, "sync-status", syncStatus("signed_out", { detail: "Session expirée — reconnectez-vous." }));
  await see(page, "Votre session a expiré — reconnectez-vous pour reprendre la synchronisation.");
  assert.equal(await page.getByText("Session expirée — reconnectez-vous.").count(), 0);
  await page.getByRole("button", { name: "Se reconnecter" }).click();
  await see(page, "ouverture du navigateur: aucun navigateur");
  await shot(page, "480x640-main-signed-out");

  // "↻" is never busy and reports nothing.
  await fake.answer(page, "sync_now", { fail: "contexte inconnu" });
  await page.getByRole("button", { name: "Synchroniser maintenant" }).click();
  await page.waitForFunction(() => window.__fake.called("sync_now").length === 1);
  assert.equal(await page.getByText("contexte inconnu").count(), 0);
  assertClean(problems);
});

test("safety suspension above a 2FA detail, restore and examine", async () => {
  const guarded = syncStatus("error", {
    detail: "Vérification requise — poursuivez la connexion dans votre navigateur.",
    guard: { slug: "atelier", name: "Atelier Durand", message: "412 éléments disparus du dossier local." },
    needs_2fa: true,
  });
  const { page, problems } = await openPage(env, mainViewAnswers({
    get_sync_status: { value: guarded },
    resync_context: { hold: true },
  }));
  await see(page, "Synchronisation suspendue par sécurité — Atelier Durand");
  await see(page, "412 éléments disparus du dossier local.");
  await see(page, "Vérification requise — poursuivez la connexion dans votre navigateur.");
  await see(page, "Vérifier dans le navigateur");
  const check = page.getByRole("button", { name: "Vérifier dans le navigateur" });
  const ratio = await contrast(check);
  assert.ok(ratio >= 4.5, `"Vérifier dans le navigateur": contrast ${ratio.toFixed(2)}:1`);
  const banner = await page.getByText("Synchronisation suspendue par sécurité — Atelier Durand").boundingBox();
  const detail = await page.getByText("Vérification requise — poursuivez").boundingBox();
  assert.ok(banner.y < detail.y, "the safety banner comes above the detail box");
  await shot(page, "480x640-main-guard");

  await page.getByRole("button", { name: "Restaurer depuis le serveur" }).click();
  assert.equal(await page.getByRole("button", { name: "Examiner les suppressions…" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Pause" }).isDisabled(), true);
  await fake.release(page, "resync_context", { value: null });
  await see(page, "Synchronisation…");
  assert.deepEqual(await fake.calls(page, "resync_context"), [{ slug: "atelier" }]);
  await page.waitForFunction(() => window.__fake.called("sync_now").length === 1);
  assertClean(problems);
});

test("the folder button says no space is active only once the list says so", async () => {
  const { page, problems } = await openPage(env, mainViewAnswers({ list_sync_contexts: { hold: true } }));
  const open = page.getByRole("button", { name: "Ouvrir le dossier" });
  await fake.waitHeld(page, "list_sync_contexts");
  await see(page, "Ouvrir le dossier");
  assert.equal(await open.isDisabled(), true);
  assert.equal(await open.getAttribute("title"), null);

  await fake.release(page, "list_sync_contexts", { value: [{ slug: null, name: "Personnel", enabled: false, root_path: "/x" }] });
  await page.waitForFunction(() => document.querySelector(".open-folder")?.title !== "");
  assert.equal(await open.getAttribute("title"), "Aucun espace actif — activez un espace dans les réglages");
  assertClean(problems);
});

test("storage thresholds follow the quota read every minute", async () => {
  const quota = (percent) => ({ value: { used_bytes: percent * 107_374_182, max_bytes: 10_737_418_240, percent } });
  const { page, problems } = await openPage(env, mainViewAnswers({ get_quota: quota(89) }), [480, 640], {
    clock: true,
  });
  await see(page, "Stockage (personnel)");
  const bar = page.locator("[data-fill]");
  const look = async () => ({
    fill: await bar.getAttribute("data-fill"),
    width: await bar.evaluate((e) => e.style.width),
    colour: await bar.evaluate((e) => getComputedStyle(e).backgroundColor),
    nearly: await page.getByText("Stockage presque plein — pensez à libérer de l'espace.").count(),
    full: await page.getByText("Stockage plein — les nouveaux fichiers ne seront plus téléversés.").count(),
  });
  const seen = { 89: await look() };
  for (const percent of [90, 100, 150]) {
    await fake.answer(page, "get_quota", quota(percent));
    await page.clock.runFor(60_000);
    await page.waitForFunction((p) => document.querySelector("[data-fill]")?.dataset.fill === String(Math.min(100, p)), percent);
    seen[percent] = await look();
    await shot(page, `480x640-main-storage-${percent}`);
  }
  assert.deepEqual([seen[89].nearly, seen[89].full], [0, 0]);
  assert.deepEqual([seen[90].nearly, seen[90].full], [1, 0]);
  assert.deepEqual([seen[100].nearly, seen[100].full], [0, 1]);
  assert.equal(seen[150].width, "100%");
  assert.equal(seen[89].width, "89%");
  assert.notEqual(seen[89].colour, seen[90].colour);
  assert.notEqual(seen[90].colour, seen[100].colour);
  assert.equal(seen[100].colour, seen[150].colour);
  await see(page, "15.0 Go / 10.0 Go");
  assertClean(problems);
});
