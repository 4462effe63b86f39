import { useCallback, useLayoutEffect, useRef, useState } from "preact/hooks";
import { failureText } from "./bridge/shell";

/**
 * True from mount until the component is taken down; late answers check it.
 * A layout effect, because its clean-up runs at once on unmount where a plain
 * effect's runs only after the next paint.
 */
export function useAlive() {
  const alive = useRef(true);
  useLayoutEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

/**
 * The busy wrapper of a view: one step at a time sets busy and clears the
 * error text; a failure runs the rollback first, then shows its own text.
 */
export function useBusyStep(alive: { current: boolean }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(
    async (step: () => Promise<unknown>, rollback?: () => void) => {
      setBusy(true);
      setError(null);
      try {
        await step();
      } catch (reason) {
        if (alive.current) {
          rollback?.();
          setError(failureText(reason));
        }
      } finally {
        if (alive.current) setBusy(false);
      }
    },
    [alive],
  );
  return { busy, error, setError, run };
}

export type RunStep = ReturnType<typeof useBusyStep>["run"];

/** Ignores a failure that the page deliberately does not report. */
export const ignore = () => {};
