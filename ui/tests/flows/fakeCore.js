// The scriptable fake core that flows install into the page before its script runs.
// It answers `window.webkit.messageHandlers.vorlix.postMessage` in the bridge's
// envelope form. Each answer is one of:
//   {value}            answered at once
//   {fail: text}       a failure with that text
//   {seq: [answers]}   one answer per call, the last one repeating
//   {hold: true}       kept until `__fake.release(cmd, value | {fail})`
//   {delay: ms, ...}   any of the above, after a delay
// `__fake.emit(event, payload)` delivers an event to every subscription.
export function installFakeCore(answers) {
  const fake = {
    answers: { ...answers },
    calls: [],
    held: [],
    subs: new Map(),
    nextId: 1,
    answer(cmd, answer) {
      this.answers[cmd] = answer;
    },
    called(cmd) {
      return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    emit(event, payload) {
      for (const [id, sub] of this.subs) {
        if (sub.event === event) window.__vorlixDeliver(sub.handler, event, id, JSON.stringify(payload));
      }
    },
    release(cmd, answer) {
      const i = this.held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`nothing held for ${cmd}`);
      const [h] = this.held.splice(i, 1);
      h.resolve(envelope(answer));
    },
    heldCount(cmd) {
      return this.held.filter((h) => h.cmd === cmd).length;
    },
  };
  const envelope = (a) =>
    a && typeof a === "object" && "fail" in a
      ? JSON.stringify({ ok: false, error: a.fail })
      : JSON.stringify({ ok: true, value: a && typeof a === "object" && "value" in a ? a.value : null });
  const pick = (cmd) => {
    let a = fake.answers[cmd];
    if (a && a.seq) {
      const next = a.seq.length > 1 ? a.seq.shift() : a.seq[0];
      a = next;
    }
    return a ?? { value: null };
  };
  const shell = (cmd, args) => {
    if (cmd === "shell.listen") {
      const id = fake.nextId++;
      fake.subs.set(id, { event: args.event, handler: args.handler });
      return { value: id };
    }
    if (cmd === "shell.unlisten") {
      fake.subs.delete(args.id);
      return { value: null };
    }
    return null;
  };
  window.__fake = fake;
  window.webkit = {
    messageHandlers: {
      vorlix: {
        postMessage(message) {
          const { cmd, args } = message;
          fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
          const own = fake.answers[cmd] ? null : shell(cmd, args);
          const a = own ?? pick(cmd);
          return new Promise((resolve) => {
            const settle = () => {
              if (a.hold) fake.held.push({ cmd, resolve });
              else resolve(envelope(a));
            };
            if (a.delay) setTimeout(settle, a.delay);
            else settle();
          });
        },
      },
    },
  };
}
