import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AppRoot } from "../../src/AppRoot";
import { afterPaint, FakeCore, settle } from "./fakeCore";

const status = (over: Record<string, unknown>) => ({
  finder_integration: false,
  finder_legacy_folders: false,
  server_url: null,
  signed_in: false,
  user_email: null,
  user_name: null,
  onboarding_done: false,
  resume_pending: false,
  ...over,
});
const done = status({ signed_in: true, onboarding_done: true, user_email: "a@b.test" });
const firstRun = status({ signed_in: true });
const spaces = [{ slug: null, name: "Personnel", enabled: true, root_path: "/home/a/Vórlix" }];

let core: FakeCore;
beforeEach(() => {
  core = new FakeCore().install();
  core
    .answer("list_sync_contexts", spaces)
    .answer("recent_activity", [])
    .answer("get_quota", { used_bytes: 0, max_bytes: 1, percent: 0 })
    .answer("get_paused", false)
    .answer("get_autostart", true);
});
afterEach(async () => {
  cleanup();
  await afterPaint();
});

describe("AppRoot refreshes", () => {
  it("takes only the newer of two overlapping refreshes when their answers come back reversed", async () => {
    core.hold("get_app_status");
    render(<AppRoot />);
    // The mount's refresh and the one after the subscription registers are both pending.
    await waitFor(() => expect(core.held.get("get_app_status")).toHaveLength(2));
    core.answer("get_app_status", done);
    core.release("get_app_status", 1);
    await screen.findByText("Activité");
    core.answer("get_app_status", status({}));
    core.release("get_app_status", 0);
    await settle();
    expect(screen.queryByText("Se connecter à Vórlix")).toBeNull();
    expect(screen.getByText("Activité")).toBeTruthy();
  });

  it("stores a refresh during the first run but keeps the page and its unsaved choices", async () => {
    core.answer("get_app_status", firstRun);
    render(<AppRoot />);
    const box = await screen.findByRole("checkbox");
    fireEvent.click(box);
    expect((box as HTMLInputElement).checked).toBe(false);
    const lists = core.called("list_sync_contexts").length;
    core.answer("get_app_status", done);
    core.emit("app://status-changed", null);
    await settle();
    await settle();
    expect(core.called("get_app_status").length).toBeGreaterThanOrEqual(3);
    expect(core.called("list_sync_contexts")).toHaveLength(lists);
    expect(screen.getByText("Terminer")).toBeTruthy();
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
    expect((screen.getByText("Terminer") as HTMLButtonElement).disabled).toBe(true);
  });

  it("drops a subscription that registers after the root is gone and starts no refresh", async () => {
    core.answer("get_app_status", status({}));
    core.hold("shell.listen");
    const { unmount } = render(<AppRoot />);
    await waitFor(() => expect(core.held.get("shell.listen")).toHaveLength(1));
    unmount();
    const before = core.called("get_app_status").length;
    core.holding.delete("shell.listen");
    core.release("shell.listen");
    await settle();
    await settle();
    expect(core.called("shell.unlisten")).toHaveLength(1);
    expect(core.called("get_app_status")).toHaveLength(before);
  });

  it("refreshes when the page becomes visible, not when it hides", async () => {
    core.answer("get_app_status", status({ resume_pending: true }));
    render(<AppRoot />);
    await screen.findByText("Vérification de la session…");
    await settle();
    const before = core.called("get_app_status").length;
    const setVisibility = (v: string) => {
      Object.defineProperty(document, "visibilityState", { value: v, configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    };
    setVisibility("hidden");
    expect(core.called("get_app_status")).toHaveLength(before);
    core.answer("get_app_status", status({}));
    setVisibility("visible");
    await screen.findByText("Se connecter à Vórlix");
    expect(core.called("get_app_status")).toHaveLength(before + 1);
  });

  it("moves to the sign-in page with the text when a refresh fails", async () => {
    core.answer("get_app_status", { __fail: "db verrouillée" });
    render(<AppRoot />);
    await screen.findByText("db verrouillée");
    expect(screen.getByText("Se connecter à Vórlix")).toBeTruthy();
  });
});
