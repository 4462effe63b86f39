// First start: the session resume, the browser sign-in and the first-run choice of spaces.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertClean, fake, openPage, see, shot, signedIn, withBrowser } from "./harness.js";

const env = withBrowser();

const signedOut = { ...signedIn, signed_in: false, onboarding_done: false, user_email: null, user_name: null };
const firstRunList = [
  { slug: null, name: "Personnel", enabled: true, root_path: "/home/camille/Vórlix Fichiers" },
  { slug: "atelier", name: "Atelier Durand", enabled: false, root_path: "/home/camille/Atelier Durand" },
];

test("resume, sign-in, first run, main view", async () => {
  const { page, problems } = await openPage(env, {
    get_app_status: { value: { ...signedOut, resume_pending: true } },
    login: { hold: true },
    list_sync_contexts: { value: firstRunList },
    recent_activity: { value: [] },
    get_quota: { value: { used_bytes: 0, max_bytes: 1, percent: 0 } },
  });
  await see(page, "Vérification de la session…");
  await shot(page, "480x640-loading");

  await fake.answer(page, "get_app_status", { value: signedOut });
  await fake.emit(page, "app://status-changed", null);
  await see(page, "Se connecter à Vórlix");
  await see(page, "La connexion s'ouvre dans votre navigateur — votre mot de passe n'est jamais saisi ici.");
  await shot(page, "480x640-login");

  await page.getByRole("button", { name: "Se connecter à Vórlix" }).click();
  const waiting = page.getByRole("button", { name: "Connexion en cours… (voir le navigateur)" });
  await waiting.waitFor();
  assert.equal(await waiting.isDisabled(), true);
  await shot(page, "480x640-login-busy");
  await fake.release(page, "login", { value: { email: "camille@example.test", name: "Camille" } });

  await see(page, "Choisissez les espaces à synchroniser — chacun aura son propre dossier.");
  await page.getByText("Atelier Durand", { exact: true }).click();
  await see(page, "/home/camille/Atelier Durand");
  await shot(page, "480x640-first-run");

  // "Modifier…" cancelled leaves the path; answered, it takes the new one.
  const modify = page.getByRole("button", { name: "Modifier…" }).nth(1);
  await fake.answer(page, "choose_context_folder", { value: null });
  await modify.click();
  await page.waitForFunction(() => window.__fake.called("choose_context_folder").length === 1);
  await see(page, "/home/camille/Atelier Durand");
  await fake.answer(page, "choose_context_folder", { value: "/media/data/Atelier Durand" });
  await modify.click();
  await see(page, "/media/data/Atelier Durand");
  assert.deepEqual(await fake.calls(page, "choose_context_folder"), [{ slug: "atelier" }, { slug: "atelier" }]);

  // With no space enabled "Terminer" cannot be pressed.
  const finish = page.getByRole("button", { name: "Terminer" });
  await page.getByLabel("Personnel").uncheck();
  await page.getByLabel("Atelier Durand").uncheck();
  assert.equal(await finish.isDisabled(), true);
  await page.getByLabel("Personnel").check();
  await page.getByLabel("Atelier Durand").check();

  await fake.answer(page, "get_app_status", { value: signedIn });
  await finish.click();
  await see(page, "Activité");
  assert.deepEqual(await fake.calls(page, "save_sync_contexts"), [
    { contexts: [{ slug: null, enabled: true }, { slug: "atelier", enabled: true }] },
  ]);
  const order = await page.evaluate(() =>
    window.__fake.calls.map((c) => c.cmd).filter((c) => ["save_sync_contexts", "complete_onboarding", "get_app_status"].includes(c)),
  );
  assert.deepEqual(order.slice(-3), ["save_sync_contexts", "complete_onboarding", "get_app_status"]);
  assertClean(problems);
});

test("a failed sign-in shows its text and stays on the sign-in page", async () => {
  const { page, problems } = await openPage(env, {
    get_app_status: { value: signedOut },
    login: { fail: "délai de connexion dépassé" },
  });
  await page.getByRole("button", { name: "Se connecter à Vórlix" }).click();
  await see(page, "délai de connexion dépassé");
  await see(page, "Se connecter à Vórlix");
  await shot(page, "480x640-login-error");
  assertClean(problems);
});
