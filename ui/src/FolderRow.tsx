import { splitPath } from "./format";
import { linkButton } from "./look";

/**
 * A space's folder on one line, whole in its tooltip, with "Modifier…". When the row is too narrow the
 * parent folders are cut with an ellipsis first: the folder's own name is what tells two spaces apart.
 */
export function FolderRow({ path, disabled = false, onChange }: { path: string; disabled?: boolean; onChange: () => void }) {
  const [parent, name] = splitPath(path);
  return (
    <div class="mt-1 flex items-center gap-2 pl-6">
      <span class="flex min-w-0 flex-1 text-xs text-slate-600" title={path}>
        {/* The parent keeps room for its ellipsis, so a cut path never reads as a bare name. */}
        {parent && <span class="min-w-[1.5em] truncate">{parent}</span>}
        <span class={`shrink-0 truncate ${parent ? "max-w-[calc(100%-1.5em)]" : "max-w-full"}`}>{name}</span>
      </span>
      <button type="button" class={linkButton} disabled={disabled} onClick={onChange}>
        Modifier…
      </button>
    </div>
  );
}
