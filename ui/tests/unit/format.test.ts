import { describe, expect, it } from "vitest";
import { actionLabel, activityIcon, formatActivityTime, formatBytes, formatRelativeTime, splitPath } from "../../src/format";

describe("formatBytes", () => {
  it.each([
    [0, "0 o"],
    [-5, "0 o"],
    [1023, "1023 o"],
    [1024, "1.0 Ko"],
    [1536, "1.5 Ko"],
    [1_048_575, "1024.0 Ko"],
    [1_048_576, "1.0 Mo"],
    [1_073_741_824, "1.0 Go"],
    [5 * 1024 ** 5, "5120.0 To"],
  ])("%d bytes read %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("formatRelativeTime", () => {
  const at = Date.parse("2026-03-01T12:00:00Z");
  const s = 1000;
  const min = 60 * s;
  it.each([
    [-5 * min, "à l'instant"],
    [59 * s, "à l'instant"],
    [60 * s, "il y a 1 min"],
    [59 * min + 59 * s, "il y a 59 min"],
    [60 * min, "il y a 1 h"],
    [23 * 60 * min + 59 * min, "il y a 23 h"],
    [24 * 60 * min, "il y a 1 j"],
    [47 * 60 * min, "il y a 1 j"],
    [49 * 60 * min, "il y a 2 j"],
  ])("%d ms after reads %s", (elapsed, text) => {
    expect(formatRelativeTime("2026-03-01T12:00:00Z", at + elapsed)).toBe(text);
  });

  it("reads an offset time and gives nothing for garbage", () => {
    expect(formatRelativeTime("2026-03-01T13:00:00+01:00", at + 2 * min)).toBe("il y a 2 min");
    expect(formatRelativeTime("hier", at)).toBeNull();
  });
});

describe("formatActivityTime", () => {
  it("reads the store's text as UTC and shows it in local time", () => {
    // Tokyo is nine hours ahead: 23:30 UTC falls on the next day.
    expect(new Date(2026, 0, 1).getTimezoneOffset()).toBe(-540);
    const shown = formatActivityTime("2026-03-01 23:30:00");
    expect(shown).toContain("2026-03-02");
    expect(shown).toContain("08");
    expect(shown).toContain("30");
  });

  it("parses a text with T as it is", () => {
    expect(formatActivityTime("2026-03-01T23:30:00+09:00")).toContain("2026-03-01");
    expect(formatActivityTime("2026-03-01T23:30:00Z")).toContain("2026-03-02");
  });

  it("shows what does not parse unchanged", () => {
    expect(formatActivityTime("pas une date")).toBe("pas une date");
    expect(formatActivityTime("")).toBe("");
  });
});

describe("activity rows", () => {
  it.each([
    ["download", "down", "Téléchargé", "↓"],
    ["upload", "up", "Téléversé", "↑"],
    ["move", "up", "Déplacé", "↑"],
    ["delete", "down", "Supprimé", "↓"],
    ["trash", "up", "Mis à la corbeille", "↑"],
    ["mkdir", null, "Dossier créé", "↓"],
    ["conflict", null, "Conflit résolu (deux copies)", "↓"],
    ["blocked", "up", "Non synchronisé", "⚠️"],
    ["error", "up", "Erreur", "⚠️"],
    ["access_removed", "down", "Autre action", "↓"],
    ["constructor", "sideways", "Autre action", "↓"],
  ])("%s (%s) is %s with %s", (action, direction, label, icon) => {
    expect(actionLabel(action)).toBe(label);
    expect(activityIcon(action, direction)).toBe(icon);
  });
});

describe("splitPath", () => {
  it.each([
    ["/home/a/Vórlix Fichiers - Personnel", ["/home/a/", "Vórlix Fichiers - Personnel"]],
    ["/home/a/Atelier/", ["/home/a/", "Atelier/"]],
    ["/Atelier", ["", "/Atelier"]],
    ["/", ["", "/"]],
    ["Atelier", ["", "Atelier"]],
    ["", ["", ""]],
  ])("%s", (path, parts) => {
    expect(splitPath(path)).toEqual(parts);
  });
});
