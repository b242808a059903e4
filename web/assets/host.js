// The one door to the desktop program.
//
// Inside the desktop host, `window.__MELVRA_HOST__` is installed before the
// first module runs, and every call, event and channel goes through it.
// Opened in a plain browser (for layout work, or by mistake) the pages still
// run: native-only calls get the neutral answers below instead of being sent,
// and events travel between the open pages over a BroadcastChannel, so the
// main page, the miniplayer and the overlay keep talking to each other.

const api = typeof window !== "undefined" ? window.__MELVRA_HOST__ : undefined;

/** True when the page runs inside the desktop program. */
export const inHost = Boolean(api && typeof api.invoke === "function");

/** What the pages assume when the program cannot tell its own version. */
export const FALLBACK_VERSION = "2.3.7.3";

// Neutral answers for a page without the host: what the page would have been
// told had the call gone through and found nothing to do. `undefined` means
// the call has no neutral answer and fails.
const neutral = {
  get_app_version: () => FALLBACK_VERSION,
  read_legacy_preferences: () => null,
  "plugin:deep-link|get_current": () => null,
  storage: (args) => (args && args.action === "check" ? { success: true, results: [] } : undefined),
  proxy_control: (args) => (args && args.args && args.args.action === "validate" ? { valid: true } : undefined),
  zapret: (args) => (args && args.args && args.args.action === "detect" ? { found: false } : undefined),
};

/** The text of a failed call: the host rejects with the command's error text. */
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/**
 * Calls a native command. `args` is the argument object, or bytes
 * (ArrayBuffer / typed array) for a command that takes a raw body.
 */
export function invoke(cmd, args) {
  if (inHost) return api.invoke(cmd, args);
  const answer = Object.hasOwn(neutral, cmd) ? neutral[cmd](args) : undefined;
  if (answer === undefined) return Promise.reject(new Error(`${cmd}: not available outside the desktop program`));
  return Promise.resolve(answer);
}

// Without the host: listeners of this page by event name, and the channel to
// the other pages of the same origin.
const localListeners = new Map();
const bus = !inHost && typeof BroadcastChannel === "function" ? new BroadcastChannel("melvra-events") : null;

function deliverLocally(name, payload) {
  const handlers = localListeners.get(name);
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(error);
    }
  }
}

if (bus) bus.onmessage = (message) => deliverLocally(message.data.event, message.data.payload);

/**
 * Listens to an event; `handler` receives the payload. Resolves to the
 * function that stops listening (the host may answer it directly or as a
 * promise; either way it is awaited here).
 */
export async function listen(event, handler) {
  const name = String(event);
  if (inHost) {
    const unlisten = await api.listen(name, (message) => {
      // The host hands over {event, payload}; keep the payload only.
      handler(message && typeof message === "object" && "payload" in message ? message.payload : message);
    });
    return typeof unlisten === "function" ? unlisten : () => {};
  }
  if (!localListeners.has(name)) localListeners.set(name, new Set());
  const wrapped = (payload) => handler(payload);
  localListeners.get(name).add(wrapped);
  return () => localListeners.get(name).delete(wrapped);
}

/** Sends an event to every window, this one included. */
export async function emit(event, payload) {
  const name = String(event);
  const value = payload === undefined ? null : payload;
  if (inHost) return api.emit(name, value);
  // A structured clone, as the host's JSON would give the other pages.
  const copy = value === null ? null : JSON.parse(JSON.stringify(value));
  queueMicrotask(() => deliverLocally(name, copy));
  if (bus) bus.postMessage({ event: name, payload: copy });
  return null;
}

/**
 * A channel for a command's stream of messages (`onEvent`). Messages are
 * text, JSON values or Uint8Array bytes, in the order they were sent.
 */
export function createChannel(onmessage) {
  if (inHost) return new api.Channel(onmessage);
  // Nothing will ever write to it; it only has to look like one.
  return { id: 0, onmessage, toJSON: () => ({ channel: 0 }), close: () => Promise.resolve(null) };
}

/** Reads a value from the browser storage, null when absent or unreadable. */
export function readStored(key, fallback = null) {
  try {
    const text = window.localStorage.getItem(key);
    if (text === null) return fallback;
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

/** Writes a JSON value to the browser storage; a full or blocked storage is not fatal. */
export function writeStored(key, value) {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
    return true;
  } catch (error) {
    console.warn(`could not store ${key}: ${errorText(error)}`);
    return false;
  }
}
