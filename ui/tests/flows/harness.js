// Shared set-up of the page flows: the page server, Debian's Chromium and the fake core.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createHash } from "node:crypto";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { installFakeCore } from "./fakeCore.js";
import { signedIn, syncStatus } from "../records.js";

export { rootFolder, signedIn, syncStatus, updateStatus } from "../records.js";

const here = dirname(fileURLToPath(import.meta.url));
export const uiDir = resolve(here, "../..");
export const shotsDir = process.env.VORLIX_UI_SHOTS ?? join(uiDir, "..", "build", "ui-shots");

const POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; object-src 'none'; " +
  "base-uri 'none'; form-action 'none'; frame-src 'none'";

// Serves the built page (VORLIX_UI_DIST, else ui/dist) the way the program answers its own scheme: every unknown path
// gets the entry page, which carries the policy with the script's hash.
function staticServer() {
  const dist = process.env.VORLIX_UI_DIST ?? join(uiDir, "dist");
  const page = readFileSync(join(dist, "index.html"));
  const script = page.toString().match(/src="\/(assets\/index-[^"]+\.js)"/)[1];
  const hash = createHash("sha256").update(readFileSync(join(dist, script))).digest("base64");
  const types = { html: "text/html", js: "text/javascript", css: "text/css", png: "image/png" };
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "");
    let body = page;
    let type = "html";
    if (path.startsWith("assets/") && !path.includes("..")) {
      try {
        body = readFileSync(join(dist, path));
        type = path.split(".").pop();
      } catch {
        body = page;
      }
    }
    const headers = { "Content-Type": types[type] ?? "application/octet-stream" };
    if (type === "html") headers["Content-Security-Policy"] = `${POLICY}; script-src 'self' 'sha256-${hash}'`;
    res.writeHead(200, headers);
    res.end(body);
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () =>
      ok({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() }),
    ),
  );
}

// The program's own page server when the build provides it (VORLIX_PAGE_SERVER):
// it prints its address on its first line once it accepts connections, and serves
// the embedded table. Should it end before close(), the pages' loads are refused
// from then on: the output says why.
function programServer(command) {
  return new Promise((ok, fail) => {
    const child = spawn(command, [], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    let started = false;
    let closing = false;
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const line = out.split("\n")[0];
      if (!out.includes("\n")) return;
      started = true;
      const close = () => {
        closing = true;
        child.kill();
      };
      ok({ url: line.trim(), close });
    });
    child.on("error", fail);
    child.on("exit", (code, signal) => {
      const ended = `page server exited with ${code ?? signal}`;
      if (started && !closing) console.error(ended);
      fail(new Error(ended));
    });
  });
}

export function startPageServer() {
  const command = process.env.VORLIX_PAGE_SERVER;
  return command ? programServer(command) : staticServer();
}

// The one bound of every wait in the flows, navigation included. Each wait is for a state that comes (a text the
// fake core's answers show, a button, a call), so the bound only ends a flow whose state never comes: a fresh
// Chromium that shares two cores with other tests can take several seconds to show its first page and to answer
// the first query into it, and the bound stays well above that.
const WAIT_MS = 30_000;

/** A fresh Chromium profile; close() removes it. */
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "vorlix-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 480, height: 640 },
    locale: "fr-CA",
    timezoneId: "Asia/Tokyo",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  context.setDefaultTimeout(WAIT_MS);
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Opens the page with the fake core answering `answers`; `size` is [width, height];
 * `clock` installs Playwright's controllable clock before the page's script runs.
 */
export async function openPage(env, answers, size = [480, 640], { clock = false } = {}) {
  const url = env.server.url;
  const page = await env.browser.context.newPage();
  await page.setViewportSize({ width: size[0], height: size[1] });
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("request", (r) => {
    if (!r.url().startsWith(url)) problems.push(`outbound request: ${r.url()}`);
  });
  page.on("popup", (p) => problems.push(`popup: ${p.url()}`));
  await page.addInitScript(installFakeCore, answers);
  if (clock) await page.clock.install();
  await page.goto(url);
  return { page, problems };
}

export async function shot(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  const path = join(shotsDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

export const fake = {
  calls: (page, cmd) => page.evaluate((c) => window.__fake.called(c), cmd),
  answer: (page, cmd, answer) => page.evaluate(([c, a]) => window.__fake.answer(c, a), [cmd, answer]),
  emit: (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
  release: (page, cmd, answer) => page.evaluate(([c, a]) => window.__fake.release(c, a), [cmd, answer]),
  waitHeld: (page, cmd) => page.waitForFunction((c) => window.__fake.heldCount(c) > 0, cmd),
};

// One personal and one organisation space.
export const spaces = [
  { slug: null, name: "Personnel", enabled: true, root_path: "/home/camille/Vórlix Fichiers" },
  { slug: "atelier", name: "Atelier Durand", enabled: true, root_path: "/home/camille/Atelier Durand" },
];

export function mainViewAnswers(extra = {}) {
  return {
    get_app_status: { value: signedIn },
    get_sync_status: { value: { state: "idle", detail: null, last_sync: new Date(Date.now() - 5 * 60000).toISOString(), progress: null, guard: null, needs_2fa: false } },
    get_quota: { value: { used_bytes: 3_435_973_837, max_bytes: 10_737_418_240, percent: 32 } },
    recent_activity: { value: [] },
    get_paused: { value: false },
    get_autostart: { value: true },
    list_sync_contexts: { value: spaces },
    get_update_status: { value: { installed_version: "0.1.0-beta.5", phase: "unchecked", version: null, detail: null } },
    ...extra,
  };
}

/** Waits until an element with exactly this text is visible. */
export function see(page, text) {
  return page.getByText(text, { exact: true }).first().waitFor({ state: "visible" });
}

/** Fails when anything went wrong in the page: script errors, requests elsewhere, popups. */
export function assertClean(problems) {
  if (problems.length) throw new Error(problems.join("\n"));
}

/** The widest layout box against the window, and whether the document scrolls sideways. */
export function horizontalOverflow(page) {
  return page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    bodyScrollWidth: document.body.scrollWidth,
    innerWidth: window.innerWidth,
  }));
}

/** Starts the page server and a browser before the file's tests and stops them after. */
export function withBrowser() {
  const env = {};
  before(async () => {
    env.server = await startPageServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    env.server?.close();
  });
  return env;
}

/** Opens the main view on its settings tab. */
export async function openSettings(env, answers, size) {
  const opened = await openPage(env, mainViewAnswers(answers), size);
  await opened.page.getByRole("button", { name: "Réglages" }).click();
  await see(opened.page, "Espaces synchronisés");
  return opened;
}
