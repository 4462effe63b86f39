// The page's side of the bridge to the core.
//
// Wire protocol, shared with the core's script message handler "vorlix":
// - A call posts `{cmd, args}` to `window.webkit.messageHandlers.vorlix`; the
//   handler replies with the JSON text of an envelope, `{"ok":true,"value":…}`
//   or `{"ok":false,"error":"<text>"}`. Anything else is refused.
// - Shell operations use the same channel with the names "shell.listen"
//   `{event, handler}` → event id, "shell.unlisten" `{event, id}` → null and
//   "shell.message_box" `{title, message, kind, buttons}` → the pressed label.
// - The core delivers an event by calling the page function
//   `window.__vorlixDeliver(handler, event, id, payload)` with the payload as
//   a JSON text, which the page parses itself (it is never script text).
//
// Failures are plain texts, never Error objects: callers show them as they come.

type Reply = unknown;
type Poster = { postMessage(message: unknown): Promise<Reply> };
type Delivery = (payload: unknown) => void;

declare global {
  interface Window {
    webkit?: { messageHandlers?: { vorlix?: Poster } };
    __vorlixDeliver?: (handler: number, event: string, id: number, payload: string) => void;
  }
}

const NO_BRIDGE = "Liaison avec l'application indisponible.";
const BAD_REPLY = "Réponse invalide de l'application.";

/** A failure as the page shows it: the text itself. */
export function failureText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

// Reads an envelope; throws the failure text for an error or a malformed reply.
function openEnvelope(reply: Reply): unknown {
  let envelope: unknown = reply;
  if (typeof reply === "string") {
    try {
      envelope = JSON.parse(reply);
    } catch {
      throw BAD_REPLY;
    }
  }
  if (typeof envelope !== "object" || envelope === null || Array.isArray(envelope)) throw BAD_REPLY;
  const e = envelope as Record<string, unknown>;
  if (e.ok === true && "value" in e) return e.value;
  if (e.ok === false && typeof e.error === "string") throw e.error;
  throw BAD_REPLY;
}

/** Calls a named command of the core; resolves with its answer, rejects with a plain text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const poster = window.webkit?.messageHandlers?.vorlix;
  if (!poster) throw NO_BRIDGE;
  let reply: Reply;
  try {
    reply = await poster.postMessage({ cmd, args });
  } catch (reason) {
    throw failureText(reason);
  }
  return openEnvelope(reply) as T;
}

// Page-side registry: handler id → delivery, and (event, event id) → handler id.
const deliveries = new Map<number, Delivery>();
const listeners = new Map<string, number>();
let nextHandler = 1;

const listenerKey = (event: string, id: number) => `${event}\u0000${id}`;

window.__vorlixDeliver = (handler, _event, _id, payload) => {
  const deliver = deliveries.get(handler);
  if (!deliver) return;
  let value: unknown;
  try {
    value = JSON.parse(payload);
  } catch {
    return;
  }
  deliver(value);
};

export type Unlisten = () => Promise<void>;

/**
 * Subscribes `deliver` to a core event; resolves with the function that ends
 * this one subscription. A refused subscription leaves no handler behind.
 */
export async function listen(event: string, deliver: Delivery): Promise<Unlisten> {
  const handler = nextHandler++;
  deliveries.set(handler, deliver);
  let id: number;
  try {
    id = await invoke<number>("shell.listen", { event, handler });
  } catch (reason) {
    deliveries.delete(handler);
    throw reason;
  }
  listeners.set(listenerKey(event, id), handler);
  return async () => {
    const key = listenerKey(event, id);
    const owner = listeners.get(key);
    listeners.delete(key);
    if (owner !== undefined) deliveries.delete(owner);
    await invoke("shell.unlisten", { event, id });
  };
}

export type MessageKind = "info" | "warning" | "error";

/** Shows the shell's message box; resolves with the label of the button pressed. */
export function messageBox(
  title: string,
  message: string,
  kind: MessageKind,
  buttons: [confirm: string, cancel: string],
): Promise<string> {
  return invoke<string>("shell.message_box", { title, message, kind, buttons });
}
