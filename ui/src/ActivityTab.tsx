// The activity tab: the last rows the engine recorded, drawn as they come.
import { actionLabel, activityIcon, formatActivityTime } from "./format";
import type { ActivityEntry } from "./types";

export function ActivityTab({ entries }: { entries: ActivityEntry[] }) {
  if (entries.length === 0) {
    return <p class="py-8 text-center text-sm text-slate-500">Aucune activité pour l'instant.</p>;
  }
  return (
    <ul class="divide-y divide-slate-100">
      {entries.map((entry, index) => (
        <li key={index} class="flex items-start gap-3 py-2">
          <span aria-hidden="true" class="w-5 shrink-0 text-center text-sm text-slate-500">
            {activityIcon(entry.action, entry.direction)}
          </span>
          <div class="min-w-0 flex-1">
            <p class="truncate text-sm">{entry.rel_path}</p>
            <p class="text-xs break-words text-slate-500">
              {actionLabel(entry.action)}
              {entry.detail ? ` — ${entry.detail}` : ""}
              {` · ${formatActivityTime(entry.ts)}`}
            </p>
          </div>
        </li>
      ))}
    </ul>
  );
}
