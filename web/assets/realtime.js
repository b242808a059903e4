// The page's side of the realtime session.
//
// The native side keeps the connection; the page opens it with a token,
// reads the server's messages from a channel, and decides what happens when
// the session drops:
//   - "realtime_closed": the stream ended; the page opens the session again.
//   - "realtime_unauthorized": the token was refused. The page refreshes the
//     token once and opens the session again. A second refusal within 30 s
//     of that refresh means the fresh token is no good either: the page stops
//     trying until a new token is given (`start`), instead of looping against
//     the backend.

import { invoke, listen, createChannel, errorText } from "./host.js";

export const REFRESH_GRACE_MS = 30_000;

// Top-level fields of a ServerEvent, by number.
const SERVER_EVENTS = {
  2: "ready", 3: "pong", 4: "friend", 5: "playback", 6: "notification",
  7: "room", 8: "chat", 9: "remote", 10: "error", 11: "library",
};

/**
 * The top-level fields of one encoded protocol-buffer message, in order:
 * {field, wire, value} with a number for varints and fixed-size values (only
 * exact up to 2^53) and a Uint8Array for length-delimited ones. Nested
 * messages are not opened. Throws on bytes that are not a message.
 */
export function readFields(bytes) {
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let at = 0;
  const varint = () => {
    let value = 0;
    let factor = 1;
    for (let i = 0; i < 10; i += 1) {
      if (at >= data.length) throw new Error("truncated message");
      const byte = data[at++];
      value += (byte & 0x7f) * factor;
      if ((byte & 0x80) === 0) return value;
      factor *= 128;
    }
    throw new Error("varint too long");
  };
  const take = (length) => {
    if (at + length > data.length) throw new Error("truncated message");
    const slice = data.subarray(at, at + length);
    at += length;
    return slice;
  };
  const fixed = (length) => take(length).reduceRight((sum, byte) => sum * 256 + byte, 0);
  const fields = [];
  while (at < data.length) {
    const tag = varint();
    const field = Math.floor(tag / 8);
    const wire = tag % 8;
    if (field === 0) throw new Error("invalid tag value: 0");
    let value;
    if (wire === 0) value = varint();
    else if (wire === 1) value = fixed(8);
    else if (wire === 2) value = take(varint());
    else if (wire === 5) value = fixed(4);
    else throw new Error(`unsupported wire type ${wire}`);
    fields.push({ field, wire, value });
  }
  return fields;
}

/** The kind of one encoded ServerEvent: its last event field, or "empty". */
export function serverEventKind(bytes) {
  let kind = "empty";
  for (const { field } of readFields(bytes)) {
    if (Object.hasOwn(SERVER_EVENTS, field)) kind = SERVER_EVENTS[field];
  }
  return kind;
}

/**
 * The new bearer token in the `request` command's answer to the refresh:
 * `token` (or `access_token`) of a JSON body, or field 1 of a protobuf one.
 */
export function tokenFromRefreshAnswer(answer) {
  const status = answer && typeof answer === "object" ? answer.status : undefined;
  if (!(status >= 200 && status < 300)) throw new Error(`the refresh was answered with status ${status}`);
  if (answer.kind === "json" && answer.body && typeof answer.body === "object") {
    const token = answer.body.token ?? answer.body.access_token;
    if (typeof token === "string" && token !== "") return token;
  }
  if (answer.kind === "protobuf" && Array.isArray(answer.bytes)) {
    const first = readFields(Uint8Array.from(answer.bytes)).find((f) => f.field === 1 && f.wire === 2);
    if (first && first.value.length > 0) return new TextDecoder().decode(first.value);
  }
  throw new Error("the refresh answer holds no token");
}

export class RealtimeSession {
  /**
   * @param {object} options
   * @param {() => string|null} options.getToken       the current bearer token
   * @param {() => Promise<string>} options.refreshToken  gets (and keeps) a fresh token
   * @param {(status: string) => void} [options.onStatus]  "off", "connecting",
   *   "connected", "refreshing" or "stopped"
   * @param {(kind: string, bytes: Uint8Array) => void} [options.onEvent]  every server
   *   message but "pong"
   * @param {() => void} [options.onReady]  the server accepted the session: restore
   *   whatever the page had going (rooms, followed chats)
   * @param {() => number} [options.now]
   */
  constructor({ getToken, refreshToken, onStatus = () => {}, onEvent = () => {}, onReady = () => {}, now = () => Date.now() }) {
    this.getToken = getToken;
    this.refreshToken = refreshToken;
    this.onStatus = onStatus;
    this.onEvent = onEvent;
    this.onReady = onReady;
    this.now = now;
    this.status = "off";
    this.wanted = false; // the page wants a session (start without stop)
    this.refreshedAt = null; // when the last refresh after a refusal finished
    this.refreshing = false;
    this.channel = null;
    this.unlisten = [];
  }

  /** Registers the two session events; call once, before the first start. */
  async attach() {
    this.unlisten.push(await listen("realtime_closed", () => this.onClosed()));
    this.unlisten.push(await listen("realtime_unauthorized", () => this.onUnauthorized()));
  }

  async detach() {
    for (const stop of this.unlisten.splice(0)) await stop();
  }

  setStatus(status) {
    if (this.status === status) return;
    this.status = status;
    this.onStatus(status);
  }

  /** Opens the session with the current token; a new token resets the refusal rule. */
  async start() {
    this.wanted = true;
    this.refreshedAt = null;
    await this.open();
  }

  /** Sends one encoded ClientEvent; only an open session takes messages. */
  send(bytes) {
    if (this.status !== "connected") return Promise.reject(new Error("offline"));
    return invoke("realtime_send", bytes);
  }

  async stop() {
    this.wanted = false;
    const stopper = createChannel(() => {});
    try {
      await invoke("realtime", { action: { action: "stop" }, onEvent: stopper });
    } catch (error) {
      console.warn(`realtime stop failed: ${errorText(error)}`);
    }
    await stopper.close();
    await this.closeChannel();
    this.setStatus("off");
  }

  async open() {
    const token = this.getToken();
    if (!token) {
      this.wanted = false;
      this.setStatus("off");
      return;
    }
    this.setStatus("connecting");
    const previous = this.channel;
    const channel = createChannel((message) => this.onMessage(channel, message));
    this.channel = channel;
    try {
      await invoke("realtime", { action: { action: "start", token }, onEvent: channel });
    } catch (error) {
      console.warn(`realtime start failed: ${errorText(error)}`);
    }
    // The native side now writes to the new channel only.
    if (previous) await previous.close().catch(() => {});
  }

  async closeChannel() {
    const channel = this.channel;
    this.channel = null;
    if (channel) await channel.close().catch(() => {});
  }

  onMessage(channel, message) {
    if (channel !== this.channel) return;
    if (!(message instanceof Uint8Array)) return; // Server events are bytes only.
    let kind;
    try {
      kind = serverEventKind(message);
    } catch (error) {
      console.warn(`unreadable realtime message: ${errorText(error)}`);
      return;
    }
    if (kind === "pong") return;
    if (kind === "ready") {
      this.setStatus("connected");
      this.onReady();
    }
    this.onEvent(kind, message);
  }

  onClosed() {
    if (!this.wanted || this.refreshing) return;
    this.open();
  }

  async onUnauthorized() {
    if (!this.wanted || this.refreshing) return;
    if (this.refreshedAt !== null && this.now() - this.refreshedAt < REFRESH_GRACE_MS) {
      this.giveUp("the refreshed token was refused too");
      return;
    }
    this.refreshing = true;
    this.setStatus("refreshing");
    try {
      await this.refreshToken();
    } catch (error) {
      this.refreshing = false;
      this.giveUp(`token refresh failed: ${errorText(error)}`);
      return;
    }
    this.refreshedAt = this.now();
    this.refreshing = false;
    if (this.wanted) await this.open();
  }

  giveUp(reason) {
    console.warn(`realtime: giving up (${reason})`);
    this.wanted = false;
    this.closeChannel();
    this.setStatus("stopped");
  }
}
