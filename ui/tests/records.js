// Records the core answers, shared by the unit tests and the flows.

export const syncStatus = (state, over = {}) => ({
  state,
  detail: null,
  last_sync: null,
  progress: null,
  guard: null,
  needs_2fa: false,
  ...over,
});

export const updateStatus = (phase, version = null, detail = null) => ({
  installed_version: "0.1.0-beta.5",
  phase,
  version,
  detail,
});

// A signed-in account whose first run is complete.
export const signedIn = {
  finder_integration: false,
  finder_legacy_folders: false,
  server_url: "https://drive.example.test",
  signed_in: true,
  user_email: "camille@example.test",
  user_name: "Camille",
  onboarding_done: true,
  resume_pending: false,
};

// A folder of the selective synchronisation panel: a top-level one, unless `over` says otherwise.
export const rootFolder = (id, name, excluded = false, over = {}) => ({
  id,
  name,
  excluded,
  path: name,
  local_path: null,
  trashed: false,
  waits_for: null,
  ...over,
});
