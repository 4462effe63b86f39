// Texts the views compute from the core's values: sizes, relative and absolute times, activity labels.

const UNITS = ["o", "Ko", "Mo", "Go", "To"];

/** A byte count with its unit, chosen before rounding: 1,048,575 is "1024.0 Ko". */
export function formatBytes(n: number): string {
  if (!(n > 0)) return "0 o";
  let k = 0;
  while (k < UNITS.length - 1 && n >= 1024 ** (k + 1)) k++;
  const value = n / 1024 ** k;
  return `${k === 0 ? String(Math.round(value)) : value.toFixed(1)} ${UNITS[k]}`;
}

/** How long ago `time` was at `now` (milliseconds), or null when `time` does not parse. */
export function formatRelativeTime(time: string, now: number): string | null {
  const at = Date.parse(time);
  if (Number.isNaN(at)) return null;
  const minutes = Math.max(0, Math.floor((now - at) / 60_000));
  if (minutes < 1) return "à l'instant";
  if (minutes < 60) return `il y a ${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `il y a ${hours} h`;
  return `il y a ${Math.floor(hours / 24)} j`;
}

// One formatter for the whole page, in the machine's time zone.
const activityTimeFormat = new Intl.DateTimeFormat("fr-CA", { dateStyle: "short", timeStyle: "short" });

/** An activity row's time in local time; the store's "YYYY-MM-DD HH:MM:SS" is read as UTC. */
export function formatActivityTime(ts: string): string {
  const iso = ts.includes("T") ? ts : `${ts.replace(" ", "T")}Z`;
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return ts;
  return activityTimeFormat.format(at);
}

export const actionLabels: Readonly<Record<string, string>> = {
  download: "Téléchargé",
  upload: "Téléversé",
  move: "Déplacé",
  delete: "Supprimé",
  trash: "Mis à la corbeille",
  mkdir: "Dossier créé",
  conflict: "Conflit résolu (deux copies)",
  blocked: "Non synchronisé",
  error: "Erreur",
};

export function actionLabel(action: string): string {
  return Object.hasOwn(actionLabels, action) ? actionLabels[action] : "Autre action";
}

export function activityIcon(action: string, direction: string | null): string {
  if (action === "error" || action === "blocked") return "⚠️";
  return direction === "up" ? "↑" : "↓";
}

/** `path` as its parent folders (up to and with their last "/") and its own name; a root's is all name. */
export function splitPath(path: string): [string, string] {
  const cut = path.lastIndexOf("/", path.length - 2);
  return cut > 0 ? [path.slice(0, cut + 1), path.slice(cut + 1)] : ["", path];
}
