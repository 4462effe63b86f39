// Every view at the window's two sizes: nothing wider than the window, no link
// or form, and markup in names, notes and errors shown as text that loads nothing.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  assertClean,
  fake,
  horizontalOverflow,
  mainViewAnswers,
  openPage,
  rootFolder,
  see,
  shot,
  signedIn,
  spaces,
  syncStatus,
  withBrowser,
} from "./harness.js";

const env = withBrowser();

const trap = (n) => `<img src=/trap-${n}.png onerror="window.__pwned=${n}">`;
const longName = `${"Dossier-au-nom-interminable-".repeat(6)}fin.txt`;
const activity = [
  { ts: "2026-12-13 14:30:00", action: "upload", rel_path: `Atelier Durand › Photos/${trap(1)}.jpg`, direction: "up", detail: null },
  { ts: "2026-12-13 14:20:00", action: "blocked", rel_path: `Documents/${longName}`, direction: "up", detail: `Nom refusé ${trap(2)}` },
  { ts: "2026-12-13 14:10:00", action: "conflict", rel_path: "Notes.txt", direction: null, detail: "copie conservée : Notes (conflit).txt" },
  { ts: "2026-12-13T05:00:00+09:00", action: "access_removed", rel_path: "Partagé/ancien", direction: "down", detail: null },
  { ts: "pas une date", action: "error", rel_path: "Vidéos/film.mkv", direction: "up", detail: "Impossible de joindre le serveur." },
];
const markedSpaces = [
  spaces[0],
  { slug: "atelier", name: `<b>Atelier</b> ${trap(3)}`, enabled: true, root_path: `/home/camille/${longName}/${longName}` },
];
const guarded = syncStatus("error", {
  detail: `Vérification requise ${trap(4)} — ${longName}`,
  guard: { slug: "atelier", name: `<i>Atelier</i>`, message: `${trap(5)} ${longName}` },
  needs_2fa: true,
});

const views = [
  ["loading", { get_app_status: { value: { ...signedIn, resume_pending: true } } }, async (p) => see(p, "Vérification de la session…")],
  [
    "login-error",
    { get_app_status: { value: { ...signedIn, signed_in: false } }, login: { fail: `callback: ${trap(6)} ${longName}` } },
    async (p) => {
      await p.getByRole("button", { name: "Se connecter à Vórlix" }).click();
      await see(p, `callback: ${trap(6)} ${longName}`);
    },
  ],
  [
    "first-run",
    { get_app_status: { value: { ...signedIn, onboarding_done: false } }, list_sync_contexts: { value: markedSpaces } },
    async (p) => see(p, "Terminer"),
  ],
  [
    "main-activity",
    mainViewAnswers({ recent_activity: { value: activity }, list_sync_contexts: { value: markedSpaces } }),
    async (p) => see(p, "Notes.txt"),
  ],
  [
    "main-guard",
    mainViewAnswers({ get_sync_status: { value: guarded }, get_quota: { value: { used_bytes: 5 * 1024 ** 5, max_bytes: 5 * 1024 ** 5, percent: 100 } } }),
    async (p) => see(p, "Synchronisation suspendue par sécurité — <i>Atelier</i>"),
  ],
  [
    "settings",
    mainViewAnswers({
      list_sync_contexts: { value: markedSpaces },
      list_root_folders: {
        value: [
          rootFolder("x", trap(7)),
          rootFolder("y", longName, true, { path: `${longName}/${trap(11)}`, local_path: `${longName}/${trap(12)}` }),
          rootFolder("z", trap(13), true, { path: null, local_path: longName, trashed: true }),
        ],
      },
      get_autostart: { fail: `autostart ${trap(8)}` },
    }),
    async (p) => {
      await p.getByRole("button", { name: "Réglages" }).click();
      await p.getByRole("button", { name: "▸ Dossiers synchronisés" }).nth(1).click();
      await see(p, trap(7));
    },
  ],
  [
    "updates",
    mainViewAnswers({
      list_sync_contexts: { value: markedSpaces },
      get_update_status: {
        value: { installed_version: "0.1.0-beta.5", phase: "available", version: "0.2.0", detail: `<script>window.__pwned=9</script>\n${trap(10)}\n${longName}` },
      },
    }),
    async (p) => {
      await p.getByRole("button", { name: "Réglages" }).click();
      await see(p, "Version 0.2.0 disponible.");
      await p.getByRole("button", { name: "Installer la mise à jour" }).scrollIntoViewIfNeeded();
    },
  ],
];

for (const [width, height] of [[420, 560], [480, 640]]) {
  for (const [name, answers, reach] of views) {
    test(`${name} at ${width} × ${height}`, async () => {
      const { page, problems } = await openPage(env, answers, [width, height]);
      const requests = [];
      page.on("request", (r) => requests.push(new URL(r.url()).pathname));
      await reach(page);
      await page.waitForTimeout(100);
      const path = await shot(page, `${width}x${height}-${name}`);
      const overflow = await horizontalOverflow(page);
      assert.ok(overflow.scrollWidth <= width, `${path}: ${JSON.stringify(overflow)}`);
      const found = await page.evaluate(() => ({
        pwned: window.__pwned ?? null,
        images: [...document.images].map((i) => new URL(i.src).pathname),
        outward: document.querySelectorAll("a, form, iframe, object, embed").length,
        selectable: getComputedStyle(document.body).userSelect,
      }));
      assert.equal(found.pwned, null);
      assert.ok(found.images.every((src) => /^\/assets\/128x128@2x-[\w-]{8}\.png$/.test(src)), found.images.join());
      assert.equal(found.outward, 0);
      assert.equal(found.selectable, "none");
      assert.deepEqual(requests.filter((r) => r.includes("trap")), []);
      assertClean(problems);
      await page.close();
    });
  }
}

test("the cursor: arrow on buttons and text, pointer on space labels, not-allowed on a disabled folder button", async () => {
  const { page, problems } = await openPage(env, mainViewAnswers({
    list_sync_contexts: { value: [{ ...spaces[0], enabled: false }] },
  }));
  const open = page.getByRole("button", { name: "Ouvrir le dossier" });
  await open.waitFor();
  assert.equal(await open.getAttribute("title"), "Aucun espace actif — activez un espace dans les réglages");
  const cursor = (l) => l.evaluate((e) => getComputedStyle(e).cursor);
  assert.equal(await cursor(open), "not-allowed");
  assert.equal(await cursor(page.getByRole("button", { name: "Pause" })), "default");
  assert.equal(await cursor(page.getByText("Aucune activité pour l'instant.")), "default");
  await page.getByRole("button", { name: "Réglages" }).click();
  const label = page.locator("label", { hasText: "Personnel" });
  assert.equal(await cursor(label), "pointer");
  await fake.emit(page, "sync-status", syncStatus("idle"));
  assertClean(problems);
});
