// The main view: the synchronisation state, its banners, the storage used and
// the two tabs. It owns the data both tabs show and their one busy flag and banner.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { ActivityTab } from "./ActivityTab";
import { backend } from "./backend";
import { failureText } from "./bridge/shell";
import { ignore, useAlive, useBusyStep } from "./busy";
import { formatBytes, formatRelativeTime } from "./format";
import { linkButton, smallOutlineButton } from "./look";
import { SettingsTab } from "./SettingsTab";
import type { ActivityEntry, AppStatus, Quota, SyncContext, SyncStatus } from "./types";

export const stateLabels: Readonly<Record<string, { label: string; dot: string }>> = {
  idle: { label: "À jour", dot: "bg-emerald-500" },
  syncing: { label: "Synchronisation…", dot: "bg-blue-500 animate-pulse" },
  paused: { label: "En pause", dot: "bg-amber-500" },
  error: { label: "Erreur de synchronisation", dot: "bg-red-500" },
  signed_out: { label: "Déconnecté", dot: "bg-red-500" },
};
const unknownState = { label: "État inconnu", dot: "bg-red-500" };

export function stateLook(state: string) {
  return Object.hasOwn(stateLabels, state) ? stateLabels[state] : unknownState;
}

type Tab = "activity" | "settings";

interface Props {
  status: AppStatus;
  onLogout: () => void;
}

export function MainView({ status, onLogout }: Props) {
  const [tab, setTab] = useState<Tab>("activity");
  const [syncStatus, setSyncStatus] = useState<SyncStatus | null>(null);
  const [paused, setPaused] = useState(false);
  const [quota, setQuota] = useState<Quota | null>(null);
  const [activity, setActivity] = useState<ActivityEntry[]>([]);
  const [contexts, setContextsState] = useState<SyncContext[]>([]);
  // Until the list first arrives (it waits for a running pass) no space is known to be inactive.
  const [contextsKnown, setContextsKnown] = useState(false);
  const contextsNow = useRef<SyncContext[]>([]);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [clock, setClock] = useState(() => Date.now());
  const [reconnectBusy, setReconnectBusy] = useState(false);
  const [reconnectError, setReconnectError] = useState<string | null>(null);
  const alive = useAlive();
  const { busy, error, setError, run } = useBusyStep(alive);

  const setContexts = useCallback((list: SyncContext[]) => {
    contextsNow.current = list;
    setContextsState(list);
    setContextsKnown(true);
  }, []);

  // Each setter below is applied only while the view is up.
  const whileAlive =
    <T,>(apply: (value: T) => void) =>
    (value: T) => {
      if (alive.current) apply(value);
    };

  const reloadActivity = useCallback(() => {
    backend.recentActivity().then(whileAlive(setActivity), ignore);
  }, []);

  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    let eventSeen = false;
    const onStatus = (next: SyncStatus) => {
      if (!alive.current) return;
      eventSeen = true;
      setSyncStatus(next);
      setPaused(next.state === "paused");
      if (!next.progress) reloadActivity();
    };
    backend.onSyncStatus(onStatus).then((end) => {
      if (!alive.current) {
        end().catch(ignore);
        return;
      }
      unlisten = end;
      backend.getSyncStatus().then((current) => {
        if (!alive.current || eventSeen || !current) return;
        setSyncStatus(current);
        setPaused(current.state === "paused");
      }, ignore);
    }, ignore);
    backend.getQuota().then(whileAlive(setQuota), ignore);
    reloadActivity();
    backend.getPaused().then(whileAlive(setPaused), ignore);
    backend.getAutostart().then(
      whileAlive(setAutostart),
      whileAlive((reason: unknown) =>
        setError(`Impossible de lire le lancement au démarrage : ${failureText(reason)}`),
      ),
    );
    backend.listSyncContexts().then(whileAlive(setContexts), ignore);
    const timer = setInterval(() => {
      backend.getQuota().then(whileAlive(setQuota), ignore);
      setClock(Date.now());
    }, 60_000);
    return () => {
      unlisten?.().catch(ignore);
      clearInterval(timer);
    };
  }, []);

  const shownState = paused ? "paused" : (syncStatus?.state ?? "syncing");
  const progress = shownState === "syncing" ? (syncStatus?.progress ?? null) : null;
  const look = stateLook(shownState);
  const label =
    shownState === "syncing" && progress && progress.total > 0
      ? `Synchronisation… (${progress.done} / ${progress.total})`
      : look.label;
  const signedOut = shownState === "signed_out";
  const guard = signedOut ? null : (syncStatus?.guard ?? null);
  const needs2fa = syncStatus?.needs_2fa ?? false;
  const firstEnabled = contexts.find((c) => c.enabled);
  const lastSync =
    shownState === "idle" && syncStatus?.last_sync ? formatRelativeTime(syncStatus.last_sync, clock) : null;

  const togglePause = () => {
    const next = !paused;
    return run(async () => {
      await backend.setPaused(next);
      if (alive.current) setPaused(next);
    });
  };

  const restoreFromServer = (slug: string | null) =>
    run(async () => {
      await backend.resyncContext(slug);
      if (!alive.current) return;
      setSyncStatus(null);
      backend.syncNow().catch(ignore);
    });

  const reconnect = async () => {
    setReconnectBusy(true);
    setReconnectError(null);
    try {
      await backend.login();
      if (alive.current) setSyncStatus(null);
      await backend.syncNow();
    } catch (reason) {
      if (alive.current) setReconnectError(failureText(reason));
    } finally {
      if (alive.current) setReconnectBusy(false);
    }
  };

  const toggleSpace = (slug: string | null) => {
    const old = contextsNow.current;
    const next = old.map((c) => (c.slug === slug ? { ...c, enabled: !c.enabled } : c));
    setContexts(next);
    return run(
      () => backend.saveSyncContexts(next),
      () => {
        setContexts(old);
        backend.listSyncContexts().then(whileAlive(setContexts), ignore);
      },
    );
  };

  const changeFolder = (slug: string | null) =>
    run(async () => {
      const path = await backend.chooseContextFolder(slug);
      if (!path || !alive.current) return;
      setContexts(contextsNow.current.map((c) => (c.slug === slug ? { ...c, root_path: path } : c)));
    });

  const changeAutostart = (enabled: boolean) => {
    const previous = autostart;
    setAutostart(enabled);
    return run(
      () => backend.setAutostart(enabled),
      () => setAutostart(previous),
    );
  };

  const reconnectButton = (text: string, colours: string) => (
    <button
      type="button"
      class={`mt-2 rounded-lg px-3 py-1.5 text-xs font-medium text-white disabled:opacity-50 ${colours}`}
      disabled={reconnectBusy}
      onClick={reconnect}
    >
      {reconnectBusy ? "Ouverture du navigateur…" : text}
    </button>
  );
  const reconnectFailure = reconnectError && (
    <p role="alert" class="mt-1 text-xs break-words text-red-700">
      {reconnectError}
    </p>
  );

  return (
    <div class="flex h-screen flex-col overflow-hidden">
      <div class="shrink-0 px-4 pt-4">
        <div class="flex items-center gap-3">
          <span
            role="img"
            aria-label={`Indicateur d'état : ${label}`}
            title={label}
            class={`size-3 shrink-0 rounded-full ${look.dot}`}
          />
          <div class="min-w-0 flex-1">
            <p class="truncate text-xs font-medium">{label}</p>
            {progress?.current ? (
              <p class="truncate text-xs text-slate-400" title={progress.current}>
                {progress.current}
              </p>
            ) : (
              // A long address gives way first: the time of the last pass stays readable.
              <p class="flex text-xs text-slate-500">
                <span class="truncate">{status.user_email ?? ""}</span>
                {lastSync !== null && <span class="shrink-0 whitespace-pre">{` · Dernière synchro ${lastSync}`}</span>}
              </p>
            )}
          </div>
          <button
            type="button"
            class={smallOutlineButton}
            title="Synchroniser maintenant"
            aria-label="Synchroniser maintenant"
            onClick={() => backend.syncNow().catch(ignore)}
          >
            ↻
          </button>
          <button type="button" class={smallOutlineButton} disabled={busy} onClick={togglePause}>
            {paused ? "Reprendre" : "Pause"}
          </button>
        </div>

        {/* On a short window long banners scroll here, so the tab bar stays reachable; the scroll bar
            stays drawn so that a cut banner shows there is more of it. */}
        <div class="banners max-h-[60vh] overflow-y-auto">
          {error && (
            <div class="mt-3 flex items-start gap-2 rounded bg-red-50 px-3 py-2 text-sm text-red-800">
              <p role="alert" class="min-w-0 flex-1 break-words">
                {error}
              </p>
              <button
                type="button"
                aria-label="Fermer le message d'erreur"
                class="shrink-0 text-red-700 hover:text-red-900"
                onClick={() => setError(null)}
              >
                ✕
              </button>
            </div>
          )}

          {signedOut && (
            <div class="mt-3 rounded bg-red-50 px-3 py-2 text-sm text-red-800">
              <p>Votre session a expiré — reconnectez-vous pour reprendre la synchronisation.</p>
              {reconnectButton("Se reconnecter", "bg-red-600 hover:bg-red-700 disabled:hover:bg-red-600")}
              {reconnectFailure}
            </div>
          )}

          {guard && (
            <div class="mt-3 rounded border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-800">
              <p class="font-semibold break-words">Synchronisation suspendue par sécurité — {guard.name}</p>
              <p class="break-words">{guard.message}</p>
              <p class="mt-1 text-xs text-red-700/80">
                Si le dossier est de retour (ou que vous voulez repartir sur cette base), resynchronisez : les fichiers
                identiques déjà sur place sont conservés, le reste est re-téléchargé du serveur. Rien n'est supprimé du
                serveur.
              </p>
              <div class="mt-2 flex flex-wrap gap-2">
                <button
                  type="button"
                  class="rounded-lg bg-red-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-red-700 disabled:opacity-50 disabled:hover:bg-red-600"
                  disabled={busy}
                  onClick={() => restoreFromServer(guard.slug)}
                >
                  Restaurer depuis le serveur
                </button>
                <button
                  type="button"
                  class="rounded-lg border border-red-400 px-3 py-1.5 text-xs font-medium text-red-700 hover:bg-red-50 disabled:opacity-50"
                  disabled={busy}
                  onClick={() => run(() => backend.confirmDeletions(guard.slug))}
                >
                  Examiner les suppressions…
                </button>
              </div>
            </div>
          )}

          {syncStatus?.detail && !signedOut && (
            <div class="mt-3 rounded bg-amber-50 px-3 py-2 text-sm text-amber-800">
              <p class="break-words">{syncStatus.detail}</p>
              {/* White on amber-600 is too faint for small text: amber-700 keeps it readable. */}
              {needs2fa && reconnectButton("Vérifier dans le navigateur", "bg-amber-700 hover:bg-amber-800 disabled:hover:bg-amber-700")}
              {needs2fa && reconnectFailure}
            </div>
          )}

          {quota && <StorageBlock quota={quota} />}
        </div>

        <nav class="mt-3 flex items-center gap-4 border-b border-slate-200">
          <TabButton selected={tab === "activity"} onClick={() => setTab("activity")}>
            Activité
          </TabButton>
          <TabButton selected={tab === "settings"} onClick={() => setTab("settings")}>
            Réglages
          </TabButton>
          <button
            type="button"
            class={`open-folder ml-auto ${linkButton}`}
            disabled={!firstEnabled}
            title={firstEnabled || !contextsKnown ? undefined : "Aucun espace actif — activez un espace dans les réglages"}
            onClick={() => firstEnabled && backend.openContextFolder(firstEnabled.slug).catch(ignore)}
          >
            Ouvrir le dossier
          </button>
        </nav>
      </div>

      <div class="min-h-0 flex-1 overflow-x-hidden overflow-y-auto px-4 py-3">
        {tab === "activity" ? (
          <ActivityTab entries={activity} />
        ) : (
          <SettingsTab
            contexts={contexts}
            autostart={autostart}
            busy={busy}
            run={run}
            onToggle={toggleSpace}
            onChangeFolder={changeFolder}
            onAutostart={changeAutostart}
            onLogout={onLogout}
          />
        )}
      </div>
    </div>
  );
}

function TabButton({ selected, onClick, children }: { selected: boolean; onClick: () => void; children: string }) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      class={`-mb-px border-b-2 py-2 text-sm ${
        selected ? "border-blue-600 font-medium text-blue-600" : "border-transparent text-slate-500 hover:text-slate-800"
      }`}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

function StorageBlock({ quota }: { quota: Quota }) {
  const fill = Math.min(100, quota.percent);
  const full = quota.percent >= 100;
  const nearlyFull = quota.percent >= 90 && !full;
  const bar = full ? "bg-red-500" : nearlyFull ? "bg-amber-500" : "bg-blue-500";
  return (
    <div class="mt-3">
      <div class="flex items-baseline justify-between gap-2 text-xs">
        <span class="text-slate-600">Stockage (personnel)</span>
        <span class="truncate text-slate-500">
          {formatBytes(quota.used_bytes)} / {formatBytes(quota.max_bytes)}
        </span>
      </div>
      <div class="mt-1 h-1.5 overflow-hidden rounded-full bg-slate-200">
        <div data-fill={fill} class={`h-full rounded-full ${bar}`} style={{ width: `${Math.max(0, fill)}%` }} />
      </div>
      {full && <p class="mt-1 text-xs text-red-600">Stockage plein — les nouveaux fichiers ne seront plus téléversés.</p>}
      {nearlyFull && (
        <p class="mt-1 text-xs text-amber-700">Stockage presque plein — pensez à libérer de l'espace.</p>
      )}
    </div>
  );
}
