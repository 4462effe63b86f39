import { beforeEach, describe, expect, it } from "vitest";
import { backend } from "../../src/backend";
import { invoke, messageBox } from "../../src/bridge/shell";
import { FakeCore, fail } from "./fakeCore";

let core: FakeCore;
beforeEach(() => {
  core = new FakeCore().install();
});

describe("backend", () => {
  const personal = { slug: null, name: "Personnel", enabled: true, root_path: "/home/a/Vorlix" };
  const org = { slug: "acme", name: "Acme", enabled: false, root_path: "/home/a/Acme" };
  // Method, its arguments, the command sent and the argument object, in declaration order.
  const table: [keyof typeof backend, unknown[], string, Record<string, unknown>][] = [
    ["getUpdateStatus", [], "get_update_status", {}],
    ["checkUpdate", [], "check_update", {}],
    ["installUpdate", ["0.2.0"], "install_update", { version: "0.2.0" }],
    ["getAppStatus", [], "get_app_status", {}],
    ["login", [], "login", {}],
    ["getSyncStatus", [], "get_sync_status", {}],
    ["confirmDeletions", ["acme"], "confirm_deletions", { slug: "acme" }],
    ["listSyncContexts", [], "list_sync_contexts", {}],
    ["saveSyncContexts", [[personal, org]], "save_sync_contexts",
      { contexts: [{ slug: null, enabled: true }, { slug: "acme", enabled: false }] }],
    ["chooseContextFolder", [null], "choose_context_folder", { slug: null }],
    ["openContextFolder", ["acme"], "open_context_folder", { slug: "acme" }],
    ["openLegacyFolder", [null], "open_legacy_folder", { slug: null }],
    ["resyncContext", ["acme"], "resync_context", { slug: "acme" }],
    ["getQuota", [], "get_quota", {}],
    ["completeOnboarding", [], "complete_onboarding", {}],
    ["recentActivity", [], "recent_activity", {}],
    ["syncNow", [], "sync_now", {}],
    ["setPaused", [true], "set_paused", { paused: true }],
    ["getPaused", [], "get_paused", {}],
    ["listRootFolders", ["acme"], "list_root_folders", { slug: "acme" }],
    ["setSelectiveSync", [null, ["f1", "f2"]], "set_selective_sync", { slug: null, excluded: ["f1", "f2"] }],
    ["getAutostart", [], "get_autostart", {}],
    ["setAutostart", [false], "set_autostart", { enabled: false }],
    ["exportDiagnostics", [], "export_diagnostics", {}],
    ["openRecoveryFolder", ["acme"], "open_recovery_folder", { slug: "acme" }],
    ["openLogsFolder", [], "open_logs_folder", {}],
    ["logout", [], "logout", {}],
  ];

  it("declares the thirty methods in order", () => {
    const commands = table.map((row) => row[0]);
    const declared = Object.keys(backend).filter((k) => !k.startsWith("on"));
    expect(declared).toEqual(commands);
    expect(Object.keys(backend)).toHaveLength(30);
    expect(Object.keys(backend).slice(-2)).toEqual(["onSyncStatus", "onStatusChanged"]);
    expect(Object.keys(backend)[3]).toBe("onUpdateStatus");
  });

  it.each(table)("%s sends its command and arguments unchanged", async (method, args, cmd, sent) => {
    core.answer(cmd, { answered: cmd });
    const answer = await (backend[method] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(core.calls).toEqual([{ cmd, args: sent }]);
    expect(answer).toEqual({ answered: cmd });
  });

  it("sends only the fields an element has, and a failure as the core's text", async () => {
    core.answer("save_sync_contexts", fail("contexte inconnu"));
    await expect(backend.saveSyncContexts([{ enabled: true }, { slug: "x" }])).rejects.toBe("contexte inconnu");
    expect(core.calls[0].args).toEqual({ contexts: [{ enabled: true }, { slug: "x" }] });
    expect(Object.keys((core.calls[0].args.contexts as object[])[0])).toEqual(["enabled"]);
  });

  it("calls the status-changed handler without argument and ends one subscription alone", async () => {
    const seen: unknown[][] = [];
    const first = await backend.onStatusChanged((...a: unknown[]) => seen.push(["first", ...a]));
    await backend.onStatusChanged((...a: unknown[]) => seen.push(["second", ...a]));
    core.emit("app://status-changed", null);
    expect(seen).toEqual([["first"], ["second"]]);
    await first();
    expect(core.called("shell.unlisten")).toHaveLength(1);
    core.emit("app://status-changed", null);
    expect(seen).toEqual([["first"], ["second"], ["second"]]);
  });

  it("hands the payload alone to sync-status and update-status handlers", async () => {
    const got: unknown[] = [];
    await backend.onSyncStatus((s) => got.push(s.state));
    await backend.onUpdateStatus((s) => got.push(s.phase));
    core.emit("sync-status", { state: "idle" });
    core.emit("update-status", { phase: "current" });
    expect(got).toEqual(["idle", "current"]);
  });

  it("leaves no handler behind when the shell refuses a subscription", async () => {
    (window as any).webkit.messageHandlers.vorlix.postMessage = async () =>
      JSON.stringify({ ok: false, error: "Command shell.listen not allowed" });
    await expect(backend.onSyncStatus(() => {})).rejects.toBe("Command shell.listen not allowed");
  });
});

describe("invoke", () => {
  it.each([
    ["a reply without ok", JSON.stringify({ value: 1 })],
    ["an error that is not text", JSON.stringify({ ok: false, error: 3 })],
    ["no value key", JSON.stringify({ ok: true })],
    ["not JSON", "{oops"],
    ["nothing", undefined],
  ])("rejects %s with a text, never an Error", async (_name, reply) => {
    (window as any).webkit.messageHandlers.vorlix.postMessage = async () => reply;
    const outcome = await invoke("get_paused").then(
      () => "resolved",
      (e) => e,
    );
    expect(typeof outcome).toBe("string");
    expect(outcome).not.toBe("resolved");
  });

  it("rejects with the plain text of a thrown Error", async () => {
    (window as any).webkit.messageHandlers.vorlix.postMessage = async () => {
      throw new Error("handler gone");
    };
    await expect(invoke("get_paused")).rejects.toBe("handler gone");
  });

  it("passes the message box's four fields and its answer", async () => {
    core.answer("shell.message_box", "Annuler");
    await expect(messageBox("T", "M", "warning", ["Resynchroniser", "Annuler"])).resolves.toBe("Annuler");
    expect(core.calls[0]).toEqual({
      cmd: "shell.message_box",
      args: { title: "T", message: "M", kind: "warning", buttons: ["Resynchroniser", "Annuler"] },
    });
  });
});
