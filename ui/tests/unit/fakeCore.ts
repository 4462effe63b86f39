// A scriptable stand-in for the core behind `window.webkit.messageHandlers.vorlix`.
// Answers are values, functions of the arguments, or `fail(text)`; `emit`
// delivers an event to every current subscription the way the core does.

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);
export const fail = (error: string) => ({ __fail: error });

interface Pending {
  resolve: (reply: string) => void;
}

export class FakeCore {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  answers = new Map<string, Answer>();
  held = new Map<string, Pending[]>();
  holding = new Set<string>();
  subs = new Map<number, { event: string; handler: number }>();
  private nextId = 100;

  install(): this {
    (window as any).webkit = { messageHandlers: { vorlix: { postMessage: (m: any) => this.post(m) } } };
    return this;
  }

  answer(cmd: string, value: Answer): this {
    this.answers.set(cmd, value);
    return this;
  }

  /** Keeps the replies of `cmd` until `release` is called. */
  hold(cmd: string): this {
    this.holding.add(cmd);
    return this;
  }

  release(cmd: string, index = 0): void {
    const list = this.held.get(cmd) ?? [];
    const [p] = list.splice(index, 1);
    p?.resolve("");
  }

  called(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  emit(event: string, payload: unknown): void {
    for (const [id, sub] of this.subs) {
      if (sub.event === event) window.__vorlixDeliver?.(sub.handler, event, id, JSON.stringify(payload));
    }
  }

  private reply(cmd: string, args: Record<string, unknown>): string {
    if (cmd === "shell.listen") {
      const id = this.nextId++;
      this.subs.set(id, { event: args.event as string, handler: args.handler as number });
      return JSON.stringify({ ok: true, value: id });
    }
    if (cmd === "shell.unlisten") {
      this.subs.delete(args.id as number);
      return JSON.stringify({ ok: true, value: null });
    }
    let answer = this.answers.get(cmd) ?? null;
    if (typeof answer === "function") answer = (answer as (a: Record<string, unknown>) => unknown)(args);
    if (answer && typeof answer === "object" && "__fail" in answer)
      return JSON.stringify({ ok: false, error: (answer as { __fail: string }).__fail });
    return JSON.stringify({ ok: true, value: answer });
  }

  private post(message: { cmd: string; args: Record<string, unknown> }): Promise<string> {
    const { cmd, args } = message;
    this.calls.push({ cmd, args });
    if (this.holding.has(cmd)) {
      return new Promise((resolve) => {
        const list = this.held.get(cmd) ?? [];
        // The reply is computed when released, so a test may change the answer meanwhile.
        list.push({ resolve: () => resolve(this.reply(cmd, args)) });
        this.held.set(cmd, list);
      });
    }
    return Promise.resolve(this.reply(cmd, args));
  }
}

/** Lets pending answers and their follow-ups run. */
export const settle = () => new Promise((r) => setTimeout(r, 0));

/** Effect clean-ups run after a paint: let them reach this test's core, not the next one's. */
export const afterPaint = () => new Promise((r) => setTimeout(r, 50));
