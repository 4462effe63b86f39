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

describe("SelectiveSyncPanel waiting folders", () => {
  const notesOf = (name: string) => {
    const box = screen.getByRole("checkbox", { name });
    const notes = document.getElementById(box.getAttribute("aria-describedby") ?? "");
    return [...(notes?.querySelectorAll("span") ?? [])].map((span) => span.textContent);
  };

  it("names beside a ticked folder the unticked one it waits for, as the ticks stand", async () => {
    core.answer("list_root_folders", () => [
      rootFolder("boite", "Boîte", true),
      rootFolder("sous", "Sous", false, { local_path: "Boîte/Sous", waits_for: "boite" }),
      rootFolder("nested", "Emboîté", true, { path: "Boîte/Emboîté", local_path: "Emboîté", waits_for: "boite" }),
      rootFolder("classeur", "Classeur", false, {
        path: "Boîte/Emboîté/Classeur",
        local_path: "Classeur",
        waits_for: "nested",
      }),
    ]);
    render(tab([personal]));
    fireEvent.click(screen.getByRole("button", { name: /Dossiers synchronisés/ }));
    await screen.findByRole("checkbox", { name: "Boîte/Emboîté/Classeur" });
    const waiting = (label: string) => `En attente de la synchronisation de «\u00a0${label}\u00a0»`;

    expect(screen.getByRole("checkbox", { name: "Boîte/Emboîté/Classeur" })).toHaveProperty("checked", true);
    expect(notesOf("Boîte/Emboîté/Classeur")).toEqual([waiting("Boîte/Emboîté"), "Copie sur cet appareil : Classeur"]);
    expect(notesOf("Sous")).toEqual([waiting("Boîte"), "Copie sur cet appareil : Boîte/Sous"]);
    // An unticked one waits for nothing: it is not to arrive.
    expect(notesOf("Boîte/Emboîté")).toEqual(["Copie sur cet appareil : Emboîté"]);

    fireEvent.click(screen.getByRole("checkbox", { name: "Boîte/Emboîté" }));
    await settle();
    expect(notesOf("Boîte/Emboîté")).toEqual([waiting("Boîte"), "Copie sur cet appareil : Emboîté"]);
    expect(notesOf("Boîte/Emboîté/Classeur")).toEqual([waiting("Boîte"), "Copie sur cet appareil : Classeur"]);

    fireEvent.click(screen.getByRole("checkbox", { name: "Boîte" }));
    await settle();
    for (const name of ["Sous", "Boîte/Emboîté", "Boîte/Emboîté/Classeur"]) {
      expect(notesOf(name).some((note) => note?.startsWith("En attente"))).toBe(false);
    }
    expect(core.called("set_selective_sync").map((c) => c.args)).toEqual([
      { slug: null, excluded: ["boite"] },
      { slug: null, excluded: [] },
    ]);
  });
});
