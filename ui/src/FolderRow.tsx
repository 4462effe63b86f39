import { linkButton } from "./look";

/** A space's folder on one line, cut with an ellipsis and whole in its tooltip, with "Modifier…". */
export function FolderRow({ path, disabled = false, onChange }: { path: string; disabled?: boolean; onChange: () => void }) {
  return (
    <div class="mt-1 flex items-center gap-2 pl-6">
      <span class="min-w-0 flex-1 truncate text-xs text-slate-600" title={path}>
        {path}
      </span>
      <button type="button" class={linkButton} disabled={disabled} onClick={onChange}>
        Modifier…
      </button>
    </div>
  );
}
