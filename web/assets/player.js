// Playback for the main page: one <audio> element, a short list of what was
// played (for next / previous), and the player state the miniplayer and the
// overlay mirror.
//
// Remote sources never go to the audio element directly: they go through the
// program's loopback stream proxy, which handles the upstream connection,
// proxies and playlists. Local files are read through the asset scheme and
// played from a blob URL, because the web engine will not stream media from a
// custom scheme; their title, artist, album and cover come from their tags
// (the `files` command).
//
// A failure stops playback and is said in words (failures.js): for a remote
// source the stream proxy is asked what its answer was.

import { inHost, invoke, errorText } from "./host.js";
import { askStreamFailure, describeFileRefusal, describeMediaError, describeStreamFailure } from "./failures.js";

export const MEDIA_BUTTON_REPEAT_MS = 300;
export const REPEAT_MODES = ["none", "all", "one"];

/**
 * Returns `accept(text)`: false for a media-button text identical to the last
 * one that was acted on less than `windowMs` ago. The same press often
 * arrives twice (system media keys and the taskbar buttons, or a key held
 * down); acting twice would undo a toggle.
 */
export function createRepeatFilter(windowMs = MEDIA_BUTTON_REPEAT_MS, now = () => performance.now()) {
  let lastText = null;
  let lastAt = -Infinity;
  return function accept(text) {
    const at = now();
    if (text === lastText && at - lastAt < windowMs) return false;
    lastText = text;
    lastAt = at;
    return true;
  };
}

/** The stream proxy's address for a remote source. */
export function streamUrl(port, source) {
  return `http://127.0.0.1:${port}/stream?url=${encodeURIComponent(source)}`;
}

/** The asset-scheme address of an absolute local path (or a file: URL). */
export function assetUrl(path) {
  let p = String(path).trim();
  if (p.startsWith("file://")) p = decodeURIComponent(new URL(p).pathname);
  if (!p.startsWith("/")) throw new Error("Give the full path of the file, starting with /");
  return "melvra-asset://localhost" + p.split("/").map(encodeURIComponent).join("/");
}

/**
 * Returns `port()`: the stream proxy's port. The program publishes it as
 * `window.__MELVRA_STREAM__.port`; only a page that finds nothing there asks
 * with the `stream` command, once, and keeps that answer (a failure too: the
 * server that failed to start will not start later). Outside the desktop
 * program there is no proxy and the answer is null.
 */
export function createStreamPort() {
  let asked = null;
  return async function port() {
    const published = window.__MELVRA_STREAM__;
    if (published && Number.isInteger(published.port) && published.port > 0) return published.port;
    if (!inHost) return null;
    asked ??= invoke("stream").then((answer) => {
      const value = answer && typeof answer === "object" ? answer.port : answer;
      if (!Number.isInteger(value) || value <= 0) throw new Error("the stream command gave no port");
      return value;
    });
    return asked;
  };
}

function titleOf(location) {
  const path = location.split(/[?#]/)[0].replace(/\/+$/, "");
  let name = path.slice(path.lastIndexOf("/") + 1);
  try {
    name = decodeURIComponent(name);
  } catch {
    // Keep it as it is.
  }
  return name.replace(/\.[a-z0-9]{2,5}$/i, "") || location;
}

function hostOf(location) {
  try {
    return new URL(location).host;
  } catch {
    return "";
  }
}

/**
 * The tags of a local file through `files` "read_metadata": {title, artist,
 * album, cover}, each a text or null; all null when they cannot be read.
 */
export async function readTags(path, call = invoke) {
  const none = { title: null, artist: null, album: null, cover: null };
  if (!inHost && call === invoke) return none;
  try {
    const answer = await call("files", { action: { action: "read_metadata", file_path: path } });
    if (!answer || typeof answer !== "object") return none;
    const text = (value) => (typeof value === "string" && value.trim() ? value.trim() : null);
    const cover = text(answer.cover);
    return {
      title: text(answer.title),
      artist: text(answer.artist),
      album: text(answer.album),
      cover: cover && cover.startsWith("data:image/") ? cover : null,
    };
  } catch (error) {
    console.warn(`tags of ${path}: ${errorText(error)}`);
    return none;
  }
}

export class Player {
  /**
   * @param {HTMLAudioElement} audio
   * @param {() => Promise<number|null>} streamPort
   * @param {(state: object) => void} onChange  called after every change of state
   */
  constructor(audio, streamPort, onChange) {
    this.audio = audio;
    this.streamPort = streamPort;
    this.onChange = onChange;
    this.history = [];
    this.index = -1;
    this.loading = false;
    this.error = null;
    this.repeatMode = "none";
    this.shuffle = false;
    this.volume = 1;
    this.ducked = false;
    this.blobUrl = null;
    this.reported = null; // the failure last told, so that it is told once

    const changed = () => this.onChange(this.state());
    for (const name of ["play", "pause", "durationchange", "volumechange", "seeked"]) audio.addEventListener(name, changed);
    audio.addEventListener("timeupdate", changed);
    audio.addEventListener("waiting", () => this.setLoading(true));
    audio.addEventListener("playing", () => this.setLoading(false));
    audio.addEventListener("canplay", () => this.setLoading(false));
    audio.addEventListener("ended", () => this.onEnded());
    audio.addEventListener("error", () => {
      if (!audio.getAttribute("src")) return;
      this.onMediaError(this.song, audio.error ? audio.error.code : 0);
    });
  }

  get song() {
    return this.history[this.index] || null;
  }

  state() {
    const a = this.audio;
    const song = this.song;
    return {
      song: song ? { title: song.title, artist: song.artist, album: song.album || "", source: song.location } : null,
      // A failed song is not playing, whatever the element still says.
      isPlaying: Boolean(song) && !this.error && !a.paused && !a.ended,
      isLoading: this.loading,
      currentTime: Number.isFinite(a.currentTime) ? a.currentTime : 0,
      duration: Number.isFinite(a.duration) ? a.duration : 0,
      volume: this.volume,
      repeatMode: this.repeatMode,
      shuffle: this.shuffle,
      error: this.error,
    };
  }

  setLoading(value) {
    if (this.loading === value) return;
    this.loading = value;
    this.onChange(this.state());
  }

  fail(message) {
    this.error = message;
    this.loading = false;
    this.audio.pause();
    this.onChange(this.state());
  }

  /**
   * The element failed on `song`: it stops at once with the element's code
   * in words, and a remote source's reason follows once the stream proxy
   * has told it.
   */
  async onMediaError(song, code) {
    if (!song || song !== this.song) return;
    // The error event and the rejected play() report one failure.
    const failure = this.audio.error || code;
    if (this.reported === failure) return;
    this.reported = failure;
    const local = song.kind === "file";
    this.fail(describeMediaError(code, local));
    if (local) return;
    let port = null;
    try {
      port = await this.streamPort();
    } catch {
      return;
    }
    const recorded = await askStreamFailure(port, song.location);
    const words = describeStreamFailure(recorded);
    if (recorded) console.warn(`${song.location}: ${recorded.status} ${recorded.error}`);
    if (words && song === this.song && this.error) this.fail(words);
  }

  /** Plays a remote http(s) source through the stream proxy. */
  playUrl(location) {
    const trimmed = String(location).trim();
    if (!trimmed) return Promise.resolve();
    const song = { kind: "url", location: trimmed, title: titleOf(trimmed), artist: hostOf(trimmed) };
    return this.add(song);
  }

  /** Plays a local file, given by its absolute path. */
  playFile(path) {
    const trimmed = String(path).trim();
    if (!trimmed) return Promise.resolve();
    try {
      assetUrl(trimmed);
    } catch (error) {
      this.fail(errorText(error));
      return Promise.resolve();
    }
    // Until its tags are read, a file is known by its name.
    const song = { kind: "file", location: trimmed, title: titleOf(trimmed), artist: "" };
    return this.add(song);
  }

  add(song) {
    this.history.splice(this.index + 1, 0, song);
    this.index += 1;
    return this.load();
  }

  async load() {
    const song = this.song;
    if (!song) return;
    this.audio.pause(); // The old song stops as soon as another is chosen.
    this.error = null;
    this.reported = null;
    this.setLoading(true);
    let src;
    try {
      src = song.kind === "file" ? await this.fileSource(song) : await this.remoteSource(song.location);
    } catch (error) {
      if (song === this.song) this.fail(errorText(error));
      return;
    }
    if (song !== this.song) return; // Another song was chosen meanwhile.
    try {
      this.audio.src = src;
      this.audio.loop = this.repeatMode === "one";
      await this.audio.play();
    } catch (error) {
      this.playFailed(song, error);
    }
  }

  /** `play()` or the loading of `song` failed with `error`. */
  playFailed(song, error) {
    if (song !== this.song) return;
    // The element's own failure ("The operation is not supported") is told
    // in words by its error event.
    if (this.audio.error || (error && error.name === "NotSupportedError")) {
      this.onMediaError(song, this.audio.error ? this.audio.error.code : 4);
      return;
    }
    this.fail(errorText(error));
  }

  async remoteSource(location) {
    let port = null;
    try {
      port = await this.streamPort();
    } catch (error) {
      throw new Error(`The stream proxy is not available: ${errorText(error)}`);
    }
    // A plain browser has no proxy: there the page can only play it directly.
    return port === null ? location : streamUrl(port, location);
  }

  async fileSource(song) {
    const path = song.location;
    const response = await fetch(assetUrl(path));
    if (!response.ok) {
      const answer = await response.json().catch(() => null);
      throw new Error(describeFileRefusal(response.status, answer, path));
    }
    if (!song.tagged) {
      song.tagged = true;
      const tags = await readTags(path);
      song.title = tags.title || song.title;
      song.artist = tags.artist || song.artist;
      song.album = tags.album || "";
      song.cover = tags.cover;
    }
    const blob = await response.blob();
    if (this.blobUrl) URL.revokeObjectURL(this.blobUrl);
    this.blobUrl = URL.createObjectURL(blob);
    return this.blobUrl;
  }

  play() {
    if (!this.song) return;
    if (!this.audio.getAttribute("src") || this.error) {
      this.load();
      return;
    }
    const song = this.song;
    this.audio.play().catch((error) => this.playFailed(song, error));
  }

  pause() {
    this.audio.pause();
  }

  toggle() {
    if (this.audio.paused || this.audio.ended) this.play();
    else this.pause();
  }

  stop() {
    this.audio.pause();
    if (Number.isFinite(this.audio.duration)) this.audio.currentTime = 0;
    this.onChange(this.state());
  }

  next() {
    if (this.history.length === 0) return;
    if (this.shuffle && this.history.length > 1) {
      let pick = this.index;
      while (pick === this.index) pick = Math.floor(Math.random() * this.history.length);
      this.index = pick;
    } else if (this.index + 1 < this.history.length) {
      this.index += 1;
    } else if (this.repeatMode === "all") {
      this.index = 0;
    } else {
      return;
    }
    this.load();
  }

  previous() {
    // A few seconds in, "previous" means "from the start", as on any player.
    if (this.audio.currentTime > 3 || this.index <= 0) {
      this.seek(0);
      return;
    }
    this.index -= 1;
    this.load();
  }

  seek(seconds) {
    if (!Number.isFinite(seconds) || !this.song) return;
    const duration = Number.isFinite(this.audio.duration) ? this.audio.duration : Infinity;
    this.audio.currentTime = Math.min(Math.max(0, seconds), duration);
  }

  setVolume(value) {
    if (!Number.isFinite(value)) return;
    this.volume = Math.min(Math.max(0, value), 1);
    this.applyVolume();
  }

  /** A call in another program lowers the music to a fifth while it lasts. */
  duck(on) {
    this.ducked = Boolean(on);
    this.applyVolume();
  }

  applyVolume() {
    this.audio.volume = this.ducked ? this.volume / 5 : this.volume;
    this.onChange(this.state());
  }

  cycleRepeat() {
    this.repeatMode = REPEAT_MODES[(REPEAT_MODES.indexOf(this.repeatMode) + 1) % REPEAT_MODES.length];
    this.audio.loop = this.repeatMode === "one";
    this.onChange(this.state());
  }

  toggleShuffle() {
    this.shuffle = !this.shuffle;
    this.onChange(this.state());
  }

  onEnded() {
    if (this.repeatMode !== "one") this.next();
    this.onChange(this.state());
  }

  /**
   * Runs one player action by name: the media-button texts ("play", "pause",
   * "toggle", "stop", "next", "previous", "cycle-repeat", "toggle-shuffle",
   * "seek:<seconds>", "volume:<0..1>"). Returns false for an unknown one.
   */
  perform(action) {
    const textAction = String(action);
    const colon = textAction.indexOf(":");
    if (colon > 0) {
      const raw = textAction.slice(colon + 1).trim();
      const value = raw === "" ? NaN : Number(raw);
      const name = textAction.slice(0, colon);
      if (name === "seek") this.seek(value);
      else if (name === "volume") this.setVolume(value);
      else return false;
      return true;
    }
    const actions = {
      play: () => this.play(),
      pause: () => this.pause(),
      toggle: () => this.toggle(),
      stop: () => this.stop(),
      next: () => this.next(),
      previous: () => this.previous(),
      "cycle-repeat": () => this.cycleRepeat(),
      "toggle-shuffle": () => this.toggleShuffle(),
    };
    if (!Object.hasOwn(actions, textAction)) return false;
    actions[textAction]();
    return true;
  }
}
