// The settings tab: the spaces with their folders and selective
// synchronisation, the general options, the updates and signing out.
import { useId, useState } from "preact/hooks";
import { backend } from "./backend";
import { failureText, messageBox } from "./bridge/shell";
import { ignore, useAlive, type RunStep } from "./busy";
import { FolderRow } from "./FolderRow";
import { linkButton, sectionHeading } from "./look";
import { spaceKey, type RootFolder, type SyncContext } from "./types";
import { UpdatesSection } from "./UpdatesSection";

interface Props {
  contexts: SyncContext[];
  autostart: boolean | null;
  busy: boolean;
  run: RunStep;
  onToggle: (slug: string | null) => void;
  onChangeFolder: (slug: string | null) => void;
  onAutostart: (enabled: boolean) => void;
  onLogout: () => void;
}

export function SettingsTab({ contexts, autostart, busy, run, onToggle, onChangeFolder, onAutostart, onLogout }: Props) {
  return (
    <div class="flex flex-col gap-6">
      <section>
        <h2 class={sectionHeading}>Espaces synchronisés</h2>
        <p class="mb-3 text-xs text-slate-500">
          Chaque espace (personnel ou organisation) est synchronisé dans son propre dossier. Décochez un espace pour
          arrêter sa synchronisation (le dossier local et les données du serveur sont conservés).
        </p>
        {contexts.length === 0 && <p class="text-sm text-slate-500">Chargement…</p>}
        <div class="flex flex-col gap-2">
          {contexts.map((ctx) => (
            <ContextCard
              key={spaceKey(ctx)}
              ctx={ctx}
              onToggle={() => onToggle(ctx.slug)}
              onChangeFolder={() => onChangeFolder(ctx.slug)}
            />
          ))}
        </div>
      </section>

      <section>
        <h2 class={sectionHeading}>Général</h2>
        <label class="flex items-center gap-2 text-sm">
          <input
            type="checkbox"
            checked={autostart === true}
            disabled={autostart === null || busy}
            onChange={() => onAutostart(!autostart)}
          />
          Lancer Vórlix Fichiers au démarrage
        </label>
        <div class="mt-2 flex flex-col items-start gap-1">
          <button
            type="button"
            class={linkButton}
            title="Révèle les fichiers journaux de l'application (utile pour le support)"
            onClick={() => run(() => backend.openLogsFolder())}
          >
            Ouvrir les journaux
          </button>
          <button type="button" class={linkButton} onClick={() => run(() => backend.exportDiagnostics())}>
            Exporter un diagnostic sans noms de fichiers
          </button>
        </div>
        <p class="mt-2 text-xs text-slate-500">
          Les copies de récupération restent sur cet appareil jusqu’à leur suppression manuelle. Mettez la
          synchronisation en pause avant de les restaurer.
        </p>
        <div class="mt-1 flex min-w-0 flex-col items-start gap-1">
          {contexts.map((ctx) => (
            <button
              key={spaceKey(ctx)}
              type="button"
              class={`${linkButton} max-w-full truncate`}
              onClick={() => run(() => backend.openRecoveryFolder(ctx.slug))}
            >
              Copies de récupération — {ctx.name}
            </button>
          ))}
        </div>
      </section>

      <UpdatesSection />

      <button
        type="button"
        class="w-full rounded-lg border border-red-400 px-4 py-2 text-sm font-medium text-red-700 hover:bg-red-50"
        onClick={onLogout}
      >
        Se déconnecter
      </button>
    </div>
  );
}

interface CardProps {
  ctx: SyncContext;
  onToggle: () => void;
  onChangeFolder: () => void;
}

export function ContextCard({ ctx, onToggle, onChangeFolder }: CardProps) {
  const [folders, setFolders] = useState<RootFolder[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [unfolded, setUnfolded] = useState(false);
  const alive = useAlive();

  const load = async () => {
    setError(null);
    try {
      const list = await backend.listRootFolders(ctx.slug);
      if (alive.current) setFolders(list);
    } catch (reason) {
      if (alive.current) setError(failureText(reason));
    }
  };

  const fold = () => {
    const next = !unfolded;
    setUnfolded(next);
    if (next && folders === null) void load();
  };

  const toggleFolder = async (id: string) => {
    if (folders === null) return;
    const before = folders;
    const after = folders.map((f) => (f.id === id ? { ...f, excluded: !f.excluded } : f));
    setFolders(after);
    setError(null);
    try {
      await backend.setSelectiveSync(
        ctx.slug,
        after.filter((f) => f.excluded).map((f) => f.id),
      );
    } catch (reason) {
      if (!alive.current) return;
      setFolders(before);
      setError(failureText(reason));
    }
  };

  const resync = () =>
    messageBox(
      `Resynchroniser « ${ctx.name} » ?`,
      "L'espace repart d'un inventaire complet : les fichiers identiques sont conservés, le reste est re-téléchargé du serveur.",
      "warning",
      ["Resynchroniser", "Annuler"],
    )
      .then((answer) => (answer === "Resynchroniser" ? backend.resyncContext(ctx.slug) : null))
      .catch(ignore);

  return (
    <div
      class={`rounded-lg border p-3 ${ctx.enabled ? "border-slate-300" : "border-slate-200 opacity-70"}`}
    >
      <div class="flex items-center gap-2">
        <label class="flex min-w-0 flex-1 cursor-pointer items-center gap-2">
          <input type="checkbox" checked={ctx.enabled} onChange={onToggle} />
          <span class="truncate text-sm font-medium">{ctx.name}</span>
        </label>
        {ctx.enabled && (
          <button type="button" class={linkButton} onClick={() => backend.openContextFolder(ctx.slug).catch(ignore)}>
            Ouvrir
          </button>
        )}
      </div>
      {ctx.enabled && (
        <>
          <FolderRow path={ctx.root_path} onChange={onChangeFolder} />
          <div class="mt-2 flex flex-wrap items-center gap-x-4 gap-y-1 pl-6">
            <button type="button" class="text-xs text-slate-700 hover:text-slate-900" aria-expanded={unfolded} onClick={fold}>
              {unfolded ? "▾" : "▸"} Dossiers synchronisés
            </button>
            <button
              type="button"
              class="text-xs text-slate-700 hover:text-slate-900"
              title="Repartir d'un inventaire complet (après un dossier déplacé/perdu)"
              aria-label={`Resynchroniser l'espace ${ctx.name}`}
              onClick={resync}
            >
              ⟳ Resynchroniser
            </button>
          </div>
          {unfolded && (
            <SelectiveSyncPanel folders={folders} error={error} onRetry={load} onToggleFolder={toggleFolder} />
          )}
        </>
      )}
    </div>
  );
}

interface PanelProps {
  folders: RootFolder[] | null;
  error: string | null;
  onRetry: () => void;
  onToggleFolder: (id: string) => void;
}

export function SelectiveSyncPanel({ folders, error, onRetry, onToggleFolder }: PanelProps) {
  let body;
  if (error !== null) {
    body = (
      <div class="text-xs text-red-600">
        <p class="break-words">Impossible de charger les dossiers : {error}</p>
        <button type="button" class={linkButton} onClick={onRetry}>
          Réessayer
        </button>
      </div>
    );
  } else if (folders === null) {
    body = <p class="text-xs text-slate-500">Chargement…</p>;
  } else if (folders.length === 0) {
    body = <p class="text-xs text-slate-500">Aucun dossier racine.</p>;
  } else {
    body = (
      <ul class="flex flex-col gap-1">
        {folders.map((folder) => (
          <FolderItem
            key={folder.id}
            folder={folder}
            awaited={awaited(folder, folders)}
            onToggle={() => onToggleFolder(folder.id)}
          />
        ))}
      </ul>
    );
  }
  return <div class="mt-2 rounded-lg border border-slate-200 bg-slate-50 p-2 pl-6">{body}</div>;
}

/** A folder's label: where the service holds it, else its name. */
function folderLabel(folder: RootFolder): string {
  return folder.trashed || folder.path === null ? folder.name : folder.path;
}

/**
 * The unticked folder a ticked one waits for: the one it lies in or, when that one is ticked as well, the one
 * that one waits for, as the ticks stand now.
 */
function awaited(folder: RootFolder, folders: RootFolder[]): RootFolder | null {
  if (folder.excluded) return null;
  const seen = new Set<string>();
  for (let next = folder.waits_for; next !== null && !seen.has(next); ) {
    seen.add(next);
    const holder = folders.find((f) => f.id === next);
    if (holder === undefined) return null;
    if (holder.excluded) return holder;
    next = holder.waits_for;
  }
  return null;
}

/**
 * What the panel says of a folder besides its place: the service's trash, an unknown place, the unticked
 * folder it waits for, its copy elsewhere.
 */
function folderNotes(folder: RootFolder, waiting: RootFolder | null): string[] {
  const notes: string[] = [];
  if (folder.trashed) notes.push("Dans la corbeille du serveur");
  else if (folder.path === null) notes.push("Emplacement sur le serveur inconnu");
  // No-break spaces inside the quotes: a wrapped note never leaves a quote alone at a line's end.
  if (waiting) notes.push(`En attente de la synchronisation de «\u00a0${folderLabel(waiting)}\u00a0»`);
  if (folder.local_path) notes.push(`Copie sur cet appareil : ${folder.local_path}`);
  return notes;
}

interface ItemProps {
  folder: RootFolder;
  awaited: RootFolder | null;
  onToggle: () => void;
}

function FolderItem({ folder, awaited, onToggle }: ItemProps) {
  const notesId = useId();
  const label = folderLabel(folder);
  const notes = folderNotes(folder, awaited);
  return (
    <li>
      <label class="flex items-start gap-2 text-xs">
        <input
          type="checkbox"
          class="mt-0.5 shrink-0"
          checked={!folder.excluded}
          aria-describedby={notes.length ? notesId : undefined}
          onChange={onToggle}
        />
        {/* A path wraps rather than lose its end, the folder's own name. */}
        <span class="min-w-0 break-words">{label}</span>
      </label>
      {notes.length > 0 && (
        <p id={notesId} class="pl-5 text-[11px] break-words text-slate-500">
          {notes.map((note) => (
            <span key={note} class="block">
              {note}
            </span>
          ))}
        </p>
      )}
    </li>
  );
}
