// The root view: which of four phases the window shows, the sign-in page,
// the first-run choice of spaces and the page side of signing out.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import logo from "./assets/128x128@2x.png";
import { backend } from "./backend";
import { failureText } from "./bridge/shell";
import { ignore, useAlive, useBusyStep } from "./busy";
import { MainView } from "./MainView";
import { FolderRow } from "./FolderRow";
import { primaryButton } from "./look";
import { spaceKey, type AppStatus, type SyncContext } from "./types";

export type Phase = "loading" | "login" | "contexts" | "done";
export const refreshablePhases: readonly Phase[] = ["loading", "login", "done"];

function targetPhase(status: AppStatus): Phase {
  if (status.resume_pending) return "loading";
  if (!status.signed_in) return "login";
  return status.onboarding_done ? "done" : "contexts";
}

export function AppRoot() {
  const [phase, setPhaseState] = useState<Phase>("loading");
  const phaseNow = useRef<Phase>("loading");
  const [status, setStatus] = useState<AppStatus | null>(null);
  const [contexts, setContexts] = useState<SyncContext[]>([]);
  const refreshNumber = useRef(0);
  const alive = useAlive();
  const { busy, error, setError, run } = useBusyStep(alive);

  // Answers that arrive later compare against the phase of that moment, not of their render.
  const setPhase = useCallback((next: Phase) => {
    phaseNow.current = next;
    setPhaseState(next);
  }, []);

  const refresh = useCallback(async () => {
    const mine = ++refreshNumber.current;
    const current = () => alive.current && refreshNumber.current === mine;
    let answer: AppStatus;
    try {
      answer = await backend.getAppStatus();
    } catch (reason) {
      // Even an overtaken refresh's failure moves to the sign-in page.
      if (alive.current) {
        setError(failureText(reason));
        setPhase("login");
      }
      return;
    }
    if (!current()) return;
    setStatus(answer);
    if (!refreshablePhases.includes(phaseNow.current)) return;
    const target = targetPhase(answer);
    if (target === "contexts") {
      let list: SyncContext[] | null = null;
      try {
        list = await backend.listSyncContexts();
      } catch {
        list = null;
      }
      if (!current() || !refreshablePhases.includes(phaseNow.current)) return;
      if (list) setContexts(list);
    }
    if (phaseNow.current !== "contexts") setPhase(target);
  }, [alive, setError, setPhase]);

  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    void refresh();
    backend.onStatusChanged(() => void refresh()).then(
      (end) => {
        if (!alive.current) {
          end().catch(ignore);
          return;
        }
        unlisten = end;
        void refresh();
      },
      (reason) => {
        if (alive.current) setError(failureText(reason));
      },
    );
    const onVisibility = () => {
      if (document.visibilityState === "visible") void refresh();
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      unlisten?.().catch(ignore);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [alive, refresh, setError]);

  const signIn = () =>
    run(async () => {
      await backend.login();
      const list = await backend.listSyncContexts();
      setContexts(list);
      setPhase("contexts");
    });

  const chooseFolder = (slug: string | null) =>
    run(async () => {
      const path = await backend.chooseContextFolder(slug);
      if (!path) return;
      setContexts((list) => list.map((c) => (c.slug === slug ? { ...c, root_path: path } : c)));
    });

  const finish = () => {
    const chosen = contexts;
    return run(async () => {
      await backend.saveSyncContexts(chosen);
      await backend.completeOnboarding();
      setStatus(await backend.getAppStatus());
      setPhase("done");
    });
  };

  const signOut = () =>
    run(async () => {
      const notice = await backend.logout();
      setPhase("login");
      if (typeof notice === "string" && notice !== "") setError(notice);
    });

  if (phase === "done" && status) return <MainView status={status} onLogout={signOut} />;

  return (
    <div class="mx-auto flex min-h-screen w-full max-w-md flex-col px-8 py-10">
      <header class="mb-6 flex flex-col items-center text-center">
        <img src={logo} alt="" width={64} height={64} class="mb-3 size-16" />
        <h1 class="text-xl font-semibold">Vórlix Fichiers</h1>
        <p class="text-xs text-slate-500">Vos fichiers, chez vous, partout.</p>
      </header>
      {error && (
        <div role="alert" class="mb-4 rounded-lg bg-red-50 px-3 py-2 text-sm break-words text-red-800">
          {error}
        </div>
      )}
      {phase === "loading" && <p class="text-center text-sm text-slate-500">Vérification de la session…</p>}
      {phase === "login" && <LoginPage busy={busy} onSignIn={signIn} />}
      {phase === "contexts" && (
        <OnboardingPage
          contexts={contexts}
          busy={busy}
          onFlip={(slug) =>
            setContexts((list) => list.map((c) => (c.slug === slug ? { ...c, enabled: !c.enabled } : c)))
          }
          onChooseFolder={chooseFolder}
          onFinish={finish}
        />
      )}
    </div>
  );
}

function LoginPage({ busy, onSignIn }: { busy: boolean; onSignIn: () => void }) {
  return (
    <div class="flex flex-col gap-3">
      <button type="button" class={primaryButton} disabled={busy} onClick={onSignIn}>
        {busy ? "Connexion en cours… (voir le navigateur)" : "Se connecter à Vórlix"}
      </button>
      <p class="text-center text-xs text-slate-500">
        La connexion s'ouvre dans votre navigateur — votre mot de passe n'est jamais saisi ici.
      </p>
    </div>
  );
}

interface OnboardingProps {
  contexts: SyncContext[];
  busy: boolean;
  onFlip: (slug: string | null) => void;
  onChooseFolder: (slug: string | null) => void;
  onFinish: () => void;
}

function OnboardingPage({ contexts, busy, onFlip, onChooseFolder, onFinish }: OnboardingProps) {
  const anyEnabled = contexts.some((c) => c.enabled);
  return (
    <div class="flex flex-col gap-3">
      <p class="text-sm">Choisissez les espaces à synchroniser — chacun aura son propre dossier.</p>
      {contexts.map((ctx) => (
        <div
          key={spaceKey(ctx)}
          class={`rounded-lg border p-3 ${ctx.enabled ? "border-blue-500 bg-blue-50" : "border-slate-200"}`}
        >
          <label class="flex cursor-pointer items-center gap-2">
            <input type="checkbox" checked={ctx.enabled} onChange={() => onFlip(ctx.slug)} />
            <span class="min-w-0 truncate text-sm font-medium">{ctx.name}</span>
          </label>
          {ctx.enabled && (
            <FolderRow path={ctx.root_path} disabled={busy} onChange={() => onChooseFolder(ctx.slug)} />
          )}
        </div>
      ))}
      <button type="button" class={primaryButton} disabled={busy || !anyEnabled} onClick={onFinish}>
        Terminer
      </button>
    </div>
  );
}
