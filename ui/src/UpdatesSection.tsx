// The updates section: the installed version and the self-update's phase,
// followed live, with one button at a time (check, or install what is offered).
import { useEffect, useState } from "preact/hooks";
import { backend } from "./backend";
import { failureText } from "./bridge/shell";
import { ignore, useAlive } from "./busy";
import { primaryButton, secondaryButton } from "./look";
import type { UpdateStatus } from "./types";

const busyLines: Readonly<Record<string, string>> = {
  checking: "Vérification…",
  downloading: "Téléchargement…",
  installing: "Installation…",
};
const ACTION_FAILED = "Impossible de terminer la mise à jour. Réessayez plus tard.";

export function UpdatesSection() {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useAlive();

  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    let eventSeen = false;
    backend
      .onUpdateStatus((next) => {
        if (!alive.current) return;
        eventSeen = true;
        setStatus(next);
      })
      .then((end) => {
        if (!alive.current) {
          end().catch(ignore);
          return;
        }
        unlisten = end;
        return backend.getUpdateStatus().then((current) => {
          if (alive.current && !eventSeen) setStatus(current);
        });
      })
      .catch((reason) => {
        if (alive.current) setError(failureText(reason));
      });
    return () => {
      unlisten?.().catch(ignore);
    };
  }, [alive]);

  const act = async (command: () => Promise<unknown>) => {
    setError(null);
    try {
      await command();
      const current = await backend.getUpdateStatus();
      if (alive.current) setStatus(current);
    } catch {
      if (alive.current) setError(ACTION_FAILED);
    }
  };

  const phase = status?.phase;
  const busyLine = phase !== undefined && Object.hasOwn(busyLines, phase) ? busyLines[phase] : null;
  const offered = phase === "available" && status?.version ? status.version : null;

  return (
    <section>
      <h2 class="text-sm font-medium">Vórlix Fichiers {status?.installed_version ?? ""}</h2>
      {phase === "current" && <p class="text-sm">L’application est à jour.</p>}
      {phase === "available" && <p class="text-sm break-words">Version {status?.version} disponible.</p>}
      {status?.detail ? (
        <p class="mt-1 text-xs break-words whitespace-pre-wrap text-slate-500">{status.detail}</p>
      ) : null}
      {busyLine && (
        <p role="status" aria-live="polite" class="mt-1 text-sm text-slate-600">
          {busyLine}
        </p>
      )}
      {offered !== null ? (
        <>
          <p class="mt-2 text-xs text-slate-500">
            L’installation attend la fin du transfert en cours et peut fermer l’application.
          </p>
          <button type="button" class={`${primaryButton} mt-2`} onClick={() => act(() => backend.installUpdate(offered))}>
            Installer la mise à jour
          </button>
        </>
      ) : (
        <button
          type="button"
          class={`${secondaryButton} mt-2`}
          disabled={busyLine !== null}
          onClick={() => act(() => backend.checkUpdate())}
        >
          Vérifier les mises à jour
        </button>
      )}
      {error && (
        <p role="alert" class="mt-2 text-sm break-words text-red-600">
          {error}
        </p>
      )}
    </section>
  );
}
