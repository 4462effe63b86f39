import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { UpdatesSection } from "../../src/UpdatesSection";
import { updateStatus } from "../records.js";
import { afterPaint, FakeCore, fail, settle } from "./fakeCore";


let core: FakeCore;
beforeEach(() => {
  core = new FakeCore().install();
});
afterEach(async () => {
  cleanup();
  await afterPaint();
});

const button = (name: string) => screen.queryByRole("button", { name }) as HTMLButtonElement | null;

describe("UpdatesSection", () => {
  // Phase, lines shown, the button and whether it is disabled.
  it.each([
    ["unchecked", [], "Vérifier les mises à jour", false],
    ["checking", ["Vérification…"], "Vérifier les mises à jour", true],
    ["current", ["L’application est à jour."], "Vérifier les mises à jour", false],
    ["available", ["Version 0.2.0 disponible.", "L’installation attend la fin du transfert en cours et peut fermer l’application."], "Installer la mise à jour", false],
    ["error", [], "Vérifier les mises à jour", false],
    ["downloading", ["Téléchargement…"], "Vérifier les mises à jour", true],
    ["installing", ["Installation…"], "Vérifier les mises à jour", true],
    ["restart_ready", [], "Vérifier les mises à jour", false],
    ["strange", [], "Vérifier les mises à jour", false],
  ])("phase %s", async (phase, lines, name, disabled) => {
    core.answer("get_update_status", updateStatus(phase, phase === "available" ? "0.2.0" : null));
    render(<UpdatesSection />);
    await screen.findByText("Vórlix Fichiers 0.1.0-beta.5");
    for (const line of lines) expect(screen.getByText(line)).toBeTruthy();
    expect(button(name)?.disabled).toBe(disabled);
    const other = name === "Installer la mise à jour" ? "Vérifier les mises à jour" : "Installer la mise à jour";
    expect(button(other)).toBeNull();
  });

  it("lets an event seen first win over the pending read", async () => {
    core.hold("get_update_status").answer("get_update_status", updateStatus("unchecked"));
    render(<UpdatesSection />);
    expect(screen.getByRole("heading").textContent).toBe("Vórlix Fichiers ");
    expect(button("Vérifier les mises à jour")?.disabled).toBe(false);
    await waitFor(() => expect(core.held.get("get_update_status")).toHaveLength(1));
    core.emit("update-status", updateStatus("downloading", "0.2.0"));
    await screen.findByText("Téléchargement…");
    core.release("get_update_status");
    await settle();
    expect(screen.getByText("Téléchargement…")).toBeTruthy();
  });

  it("shows the core's detail and the fixed line after a failed check, and installs the shown version", async () => {
    core.answer("get_update_status", updateStatus("unchecked"));
    core.answer("check_update", () => {
      core.emit("update-status", updateStatus("error", null, "Impossible de vérifier les mises à jour. Réessayez plus tard."));
      return fail("manifest: 404");
    });
    render(<UpdatesSection />);
    await screen.findByText("Vórlix Fichiers 0.1.0-beta.5");
    fireEvent.click(button("Vérifier les mises à jour")!);
    await screen.findByText("Impossible de terminer la mise à jour. Réessayez plus tard.");
    expect(screen.getByText("Impossible de vérifier les mises à jour. Réessayez plus tard.")).toBeTruthy();
    expect(screen.queryByText("manifest: 404")).toBeNull();

    core.emit("update-status", updateStatus("available", "0.2.0", "<b>notes</b>\n  ligne deux"));
    fireEvent.click((await screen.findByText("Installer la mise à jour")) as HTMLButtonElement);
    await waitFor(() => expect(core.called("install_update")).toHaveLength(1));
    expect(core.called("install_update")[0].args).toEqual({ version: "0.2.0" });
    expect(screen.getByText(/<b>notes<\/b>/).textContent).toBe("<b>notes</b>\n  ligne deux");
  });

  it("shows a failed start-up read's own text", async () => {
    core.answer("get_update_status", fail("poisoned lock: another task failed inside"));
    render(<UpdatesSection />);
    await screen.findByText("poisoned lock: another task failed inside");
    expect(button("Vérifier les mises à jour")?.disabled).toBe(false);
  });
});
