// The page's only way to the core: one method per named command and one per
// event. Stateless: one call each, answers and failures handed back unchanged.
import { invoke, listen, type Unlisten } from "./bridge/shell";
import type {
  ActivityEntry,
  AppStatus,
  LoginResult,
  Quota,
  RootFolder,
  SyncContext,
  SyncContextUpdate,
  SyncStatus,
  UpdateStatus,
} from "./types";

type Slug = string | null;

// Only slug and enabled leave the page, in that order; a field the element lacks is not sent.
function toUpdate(ctx: SyncContextUpdate): SyncContextUpdate {
  const update: SyncContextUpdate = {};
  if ("slug" in ctx) update.slug = ctx.slug;
  if ("enabled" in ctx) update.enabled = ctx.enabled;
  return update;
}

export const backend = {
  getUpdateStatus: () => invoke<UpdateStatus>("get_update_status"),
  checkUpdate: () => invoke<null>("check_update"),
  installUpdate: (version: string | null) => invoke<null>("install_update", { version }),
  onUpdateStatus: (handler: (status: UpdateStatus) => void): Promise<Unlisten> =>
    listen("update-status", (payload) => handler(payload as UpdateStatus)),
  getAppStatus: () => invoke<AppStatus>("get_app_status"),
  login: () => invoke<LoginResult>("login"),
  getSyncStatus: () => invoke<SyncStatus | null>("get_sync_status"),
  confirmDeletions: (slug: Slug) => invoke<null>("confirm_deletions", { slug }),
  listSyncContexts: () => invoke<SyncContext[]>("list_sync_contexts"),
  saveSyncContexts: (list: SyncContextUpdate[]) =>
    invoke<null>("save_sync_contexts", { contexts: list.map(toUpdate) }),
  chooseContextFolder: (slug: Slug) => invoke<string | null>("choose_context_folder", { slug }),
  openContextFolder: (slug: Slug) => invoke<null>("open_context_folder", { slug }),
  openLegacyFolder: (slug: Slug) => invoke<null>("open_legacy_folder", { slug }),
  resyncContext: (slug: Slug) => invoke<null>("resync_context", { slug }),
  getQuota: () => invoke<Quota>("get_quota"),
  completeOnboarding: () => invoke<null>("complete_onboarding"),
  recentActivity: () => invoke<ActivityEntry[]>("recent_activity"),
  syncNow: () => invoke<null>("sync_now"),
  setPaused: (paused: boolean) => invoke<null>("set_paused", { paused }),
  getPaused: () => invoke<boolean>("get_paused"),
  listRootFolders: (slug: Slug) => invoke<RootFolder[]>("list_root_folders", { slug }),
  setSelectiveSync: (slug: Slug, excluded: string[]) =>
    invoke<null>("set_selective_sync", { slug, excluded }),
  getAutostart: () => invoke<boolean>("get_autostart"),
  setAutostart: (enabled: boolean) => invoke<null>("set_autostart", { enabled }),
  exportDiagnostics: () => invoke<null>("export_diagnostics"),
  openRecoveryFolder: (slug: Slug) => invoke<null>("open_recovery_folder", { slug }),
  openLogsFolder: () => invoke<null>("open_logs_folder"),
  logout: () => invoke<string | null>("logout"),
  onSyncStatus: (handler: (status: SyncStatus) => void): Promise<Unlisten> =>
    listen("sync-status", (payload) => handler(payload as SyncStatus)),
  onStatusChanged: (handler: () => void): Promise<Unlisten> => listen("app://status-changed", () => handler()),
} as const;

export type Backend = typeof backend;
