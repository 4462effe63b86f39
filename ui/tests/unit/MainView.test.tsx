import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { MainView } from "../../src/MainView";
import { signedIn, syncStatus } from "../records.js";
import { afterPaint, FakeCore, fail, settle } from "./fakeCore";

const appStatus = { ...signedIn, user_email: "a@b.test" };
const row = (rel_path: string) => ({ ts: "2026-03-01 10:00:00", action: "upload", rel_path, direction: "up", detail: null });

let core: FakeCore;
beforeEach(() => {
  core = new FakeCore().install();
  core
    .answer("recent_activity", [])
    .answer("get_paused", false)
    .answer("get_autostart", true)
    .answer("list_sync_contexts", [])
    .answer("get_quota", fail("non connecté"));
});
afterEach(async () => {
  cleanup();
  await afterPaint();
});

const dot = () => screen.getByRole("img").getAttribute("aria-label");

describe("MainView status", () => {
  it("keeps an event's status over a later answer of the first read", async () => {
    core.hold("get_sync_status").answer("get_sync_status", syncStatus("error", { detail: "ancien" }));
    render(<MainView status={appStatus} onLogout={() => {}} />);
    expect(dot()).toBe("Indicateur d'état : Synchronisation…");
    await waitFor(() => expect(core.held.get("get_sync_status")).toHaveLength(1));
    core.emit("sync-status", syncStatus("idle"));
    await screen.findByText("À jour");
    core.release("get_sync_status");
    await settle();
    expect(dot()).toBe("Indicateur d'état : À jour");
    expect(screen.queryByText("ancien")).toBeNull();
  });

  it("takes the first read when no event came, and its paused state", async () => {
    core.answer("get_sync_status", syncStatus("paused"));
    render(<MainView status={appStatus} onLogout={() => {}} />);
    await screen.findByText("Reprendre");
    expect(dot()).toBe("Indicateur d'état : En pause");
  });

  it("reloads the activity after an event without progress only", async () => {
    render(<MainView status={appStatus} onLogout={() => {}} />);
    await screen.findByText("Aucune activité pour l'instant.");
    await settle();
    const loads = () => core.called("recent_activity").length;
    expect(loads()).toBe(1);
    core.answer("recent_activity", [row("a.txt")]);
    core.emit("sync-status", syncStatus("syncing", { progress: { done: 1, total: 4, current: "a.txt" } }));
    await screen.findByText("Synchronisation… (1 / 4)");
    expect(loads()).toBe(1);
    core.emit("sync-status", syncStatus("idle"));
    await screen.findByText("a.txt");
    expect(loads()).toBe(2);
  });

  it("flips a space back, reloads the list and shows the failure of a failed toggle", async () => {
    const spaces = [{ slug: "org", name: "Org", enabled: true, root_path: "/r" }];
    core.answer("list_sync_contexts", spaces).answer("save_sync_contexts", fail("création de /r: refusé"));
    render(<MainView status={appStatus} onLogout={() => {}} />);
    fireEvent.click(screen.getByText("Réglages"));
    const box = (await screen.findByLabelText("Org")) as HTMLInputElement;
    fireEvent.click(box);
    await screen.findByText("création de /r: refusé");
    expect(core.called("save_sync_contexts")[0].args).toEqual({ contexts: [{ slug: "org", enabled: false }] });
    expect((screen.getByLabelText("Org") as HTMLInputElement).checked).toBe(true);
    expect(core.called("list_sync_contexts")).toHaveLength(2);
  });
});

describe("MainView shown state", () => {
  const syncing = (done: number, total: number) => syncStatus("syncing", { progress: { done, total, current: null } });
  // The label, the dot and the banners follow the state shown (a pause chosen on
  // the page wins over the core's state), not the core's state alone.
  it.each([
    { name: "counts", core: syncing(1, 4), label: "Synchronisation… (1 / 4)" },
    { name: "no counts without a total", core: syncing(0, 0), label: "Synchronisation…" },
    { name: "signed out", core: syncStatus("signed_out"), label: "Déconnecté", banner: true },
    { name: "a state this page does not know", core: syncStatus("quelque_chose"), label: "État inconnu" },
  ])("$name: “$label”", async ({ core: status, label, banner }) => {
    core.answer("get_sync_status", status);
    render(<MainView status={appStatus} onLogout={() => {}} />);
    await waitFor(() => expect(core.called("get_sync_status")).toHaveLength(1));
    await settle();
    expect(dot()).toBe(`Indicateur d'état : ${label}`);
    expect(screen.getByText(label, { selector: "p" })).toBeTruthy();
    expect(screen.queryByText(/Votre session a expiré/) !== null).toBe(banner ?? false);
  });

  it("drops the signed-out banner while the page shows a pause", async () => {
    core.answer("get_sync_status", syncStatus("signed_out")).answer("set_paused", null);
    render(<MainView status={appStatus} onLogout={() => {}} />);
    await screen.findByText(/Votre session a expiré/);
    fireEvent.click(screen.getByText("Pause"));
    await screen.findByText("Reprendre");
    expect(dot()).toBe("Indicateur d'état : En pause");
    expect(screen.queryByText(/Votre session a expiré/)).toBeNull();
  });
});
