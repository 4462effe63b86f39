// The records the core answers and sends, as the page reads them.

export interface AppStatus {
  finder_integration: boolean;
  finder_legacy_folders: boolean;
  server_url: string | null;
  signed_in: boolean;
  user_email: string | null;
  user_name: string | null;
  onboarding_done: boolean;
  resume_pending: boolean;
}

export interface LoginResult {
  email: string | null;
  name: string | null;
}

export interface SyncContext {
  slug: string | null;
  name: string;
  enabled: boolean;
  root_path: string;
}

/**
 * The key that tells spaces apart in a list. The personal space has no slug and an organisation's slug can be any
 * text, "personal" included, so each key carries its kind.
 */
export function spaceKey(space: { slug: string | null }): string {
  return space.slug === null ? "personal" : `org:${space.slug}`;
}

export interface SyncContextUpdate {
  slug?: string | null;
  enabled?: boolean;
}

export interface ActivityEntry {
  ts: string;
  action: string;
  rel_path: string;
  direction: string | null;
  detail: string | null;
}

/**
 * A folder of the selective synchronisation panel: a top-level folder of the space, or any folder the space leaves
 * out. `name` is its last known name (its id when this device never knew it); `path` where the service holds it,
 * from the top of the space, null when unknown here (trashed, or in a folder this device never knew); `local_path`
 * where its copy lies on this device, when that is not `path`.
 */
export interface RootFolder {
  id: string;
  name: string;
  excluded: boolean;
  path: string | null;
  local_path: string | null;
  trashed: boolean;
  /** The excluded folder whose place holds it, here or on the service: ticked, it waits for that one. */
  waits_for: string | null;
}

export interface Quota {
  used_bytes: number;
  max_bytes: number;
  percent: number;
}

export interface SyncStatusProgress {
  done: number;
  total: number;
  current: string | null;
}

export interface SyncGuard {
  slug: string | null;
  name: string;
  message: string;
}

export interface SyncStatus {
  state: string;
  detail: string | null;
  last_sync: string | null;
  progress: SyncStatusProgress | null;
  guard: SyncGuard | null;
  needs_2fa: boolean;
}

export interface UpdateStatus {
  installed_version: string;
  phase: string;
  version: string | null;
  detail: string | null;
}
