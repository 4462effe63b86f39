// Class lists shared by several views, so one kind of control looks the same everywhere.

export const primaryButton =
  "w-full rounded-lg bg-blue-600 px-4 py-2 text-sm font-medium text-white hover:bg-blue-700 disabled:opacity-50 disabled:hover:bg-blue-600";

export const secondaryButton =
  "rounded-lg border border-slate-300 px-3 py-1.5 text-sm text-slate-800 hover:bg-slate-50 disabled:opacity-50 disabled:hover:bg-transparent";

export const smallOutlineButton =
  "rounded-lg border border-slate-300 px-2 py-1 text-xs text-slate-800 hover:bg-slate-50 disabled:opacity-50 disabled:hover:bg-transparent";

export const linkButton =
  "shrink-0 text-xs text-blue-600 underline hover:text-blue-800 disabled:text-slate-300 disabled:no-underline";

export const sectionHeading = "mb-2 text-xs font-semibold tracking-wide text-slate-500 uppercase";
