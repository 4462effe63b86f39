import { cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SettingsTab } from "../../src/SettingsTab";
import type { SyncContext } from "../../src/types";
import { rootFolder } from "../records.js";
import { afterPaint, FakeCore, settle } from "./fakeCore";

const personal: SyncContext = { slug: null, name: "Personnel", enabled: true, root_path: "/home/a/sync-perso" };
// An organisation is free to choose the slug "personal".
const namesake: SyncContext = { slug: "personal", name: "Atelier", enabled: true, root_path: "/home/a/sync-atelier" };

let core: FakeCore;
beforeEach(() => {
  core = new FakeCore().install();
  core.answer("list_root_folders", (args) =>
    args.slug === null
      ? [rootFolder("perso-docs", "Documents perso")]
      : [rootFolder("atelier-docs", "Plans atelier")],
  );
});
afterEach(async () => {
  cleanup();
  await afterPaint();
});

const tab = (contexts: SyncContext[]) => (
  <SettingsTab
    contexts={contexts}
    autostart={true}
    busy={false}
    run={async (step) => {
      await step();
    }}
    onToggle={() => {}}
    onChangeFolder={() => {}}
    onAutostart={() => {}}
    onLogout={() => {}}
  />
);
const card = (name: string) => screen.getByText(name).closest("div.rounded-lg") as HTMLElement;

describe("SettingsTab space cards", () => {
  it("keeps an open panel with its own space when an organisation's slug is \"personal\"", async () => {
    const { rerender } = render(tab([personal, namesake]));
    fireEvent.click(within(card("Personnel")).getByRole("button", { name: /Dossiers synchronisés/ }));
    await screen.findByText("Documents perso");

    rerender(tab([namesake, personal]));
    await settle();
    expect(within(card("Personnel")).queryByText("Documents perso")).not.toBeNull();
    expect(within(card("Atelier")).queryByRole("checkbox", { name: /Plans atelier|Documents perso/ })).toBeNull();

    fireEvent.click(within(card("Personnel")).getByRole("checkbox", { name: "Documents perso" }));
    await settle();
    expect(core.called("set_selective_sync").map((c) => c.args)).toEqual([{ slug: null, excluded: ["perso-docs"] }]);
  });
});
