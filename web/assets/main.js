// Entry of the main window's page.
//
// Start-up, in this order:
//   1. listeners for everything the program may send, so that nothing sent
//      while the page starts is lost;
//   2. the settings: read from the storage, brought over once from older
//      versions, then sent with `configure_runtime`;
//   3. the version and the device name, asked once each;
//   4. the links the program was started with, each handled once;
//   5. the realtime session, when a token is stored.

import { inHost, invoke, listen, emit, errorText, readStored, writeStored, FALLBACK_VERSION } from "./host.js";
import {
  PLATFORMS, OVERLAY_MODES, OVERLAY_POSITIONS, PROXY_MODES, STREAM_DELIVERIES,
  loadSettings, saveSettings, mergeSettings, createConfigurator, migrateLegacyPreferences,
} from "./settings.js";
import { Player, createRepeatFilter, createStreamPort } from "./player.js";
import { RealtimeSession, tokenFromRefreshAnswer } from "./realtime.js";
import { installTitleBar, installZoom, windowAction } from "./chrome.js";
import { renderState, CURRENT_SONG_KEY, IS_PLAYING_KEY } from "./nowplaying.js";
import { createMediaSession } from "./mediasession.js";
import { installTools } from "./tools.js";

export const STARTUP_LINKS_FLAG = "__MELVRA_STARTUP_LINKS_HANDLED__";
const TOKEN_KEY = "melvra-auth-token";
const REFRESH_TOKEN_KEY = "melvra-refresh-token";
const DEEP_LINK_KINDS = ["track", "playlist", "album", "artist", "oauth", "room", "profile", "gift", "preset", "share"];
const SYNC_INTERVAL_MS = 1000;

const $ = (id) => document.getElementById(id);

function say(id, message, kind = "info") {
  const element = $(id);
  element.textContent = message;
  element.dataset.kind = kind;
}

// ---------------------------------------------------------------- settings

let settings = loadSettings();
const configure = createConfigurator({ onError: (message) => say("other-status", message, "error") });

const getPath = (object, path) => path.split(".").reduce((value, key) => (value == null ? undefined : value[key]), object);
function setPath(object, path, value) {
  const keys = path.split(".");
  let target = object;
  for (const key of keys.slice(0, -1)) target = target[key] ??= {};
  target[keys.at(-1)] = value;
}

function buildSettingsForm(form) {
  const options = {
    "overlay-modes": OVERLAY_MODES,
    "overlay-positions": OVERLAY_POSITIONS,
    "proxy-modes": PROXY_MODES,
    "stream-deliveries": STREAM_DELIVERIES,
  };
  for (const select of form.querySelectorAll("select[data-options]")) {
    for (const value of options[select.dataset.options]) select.add(new Option(value, value));
  }
  const rows = $("platform-rows");
  for (const name of PLATFORMS) {
    const row = rows.insertRow();
    row.insertCell().textContent = name;
    const proxy = document.createElement("input");
    proxy.type = "checkbox";
    proxy.name = `routing.platforms.${name}.use_proxy`;
    proxy.setAttribute("aria-label", `${name} via proxy`);
    row.insertCell().append(proxy);
    const token = document.createElement("input");
    token.type = "text";
    token.name = `routing.platforms.${name}.token`;
    token.placeholder = name === "soundcloud" ? "client id" : "";
    token.setAttribute("aria-label", `${name} token`);
    row.insertCell().append(token);
  }
}

function showSettings(form, values) {
  for (const element of form.elements) {
    if (!element.name) continue;
    const value = getPath(values, element.name);
    if (element.type === "checkbox") element.checked = Boolean(value);
    else element.value = value ?? "";
  }
}

function readSettingsForm(form) {
  const values = structuredClone(settings);
  for (const element of form.elements) {
    if (!element.name) continue;
    let value;
    if (element.type === "checkbox") value = element.checked;
    else if (element.type === "number") value = element.value === "" ? null : Number(element.value);
    else value = element.value;
    setPath(values, element.name, value);
  }
  return values;
}

function applySettings(next) {
  settings = saveSettings(next);
  showSettings($("settings-form"), settings);
  return configure(settings);
}

async function validateProxy() {
  const { url, proxy_mode: mode } = settings.routing.proxy;
  if (mode !== "personal" || !url) {
    say("network-status", "");
    return;
  }
  try {
    const answer = await invoke("proxy_control", { args: { action: "validate", url } });
    if (answer && answer.valid) say("network-status", answer.type ? `Proxy looks right (${answer.type})` : "Proxy looks right");
    else say("network-status", `Proxy address not usable: ${answer && answer.reason}`, "error");
  } catch (error) {
    say("network-status", `Proxy not checked: ${errorText(error)}`, "error");
  }
}

function installSettingsForm() {
  const form = $("settings-form");
  buildSettingsForm(form);
  showSettings(form, settings);
  form.addEventListener("submit", (event) => event.preventDefault());
  form.addEventListener("change", (event) => {
    const proxyChanged = event.target.name && event.target.name.startsWith("routing.proxy.");
    applySettings(readSettingsForm(form));
    if (proxyChanged) validateProxy();
  });

  $("detect-zapret").addEventListener("click", async () => {
    try {
      const answer = await invoke("zapret", { args: { action: "detect" } });
      if (answer && answer.found && answer.path) {
        applySettings({ ...settings, zapret: answer.path });
        say("network-status", `Found: ${answer.path}`);
      } else {
        say("network-status", "No bypass tool folder found");
      }
    } catch (error) {
      say("network-status", errorText(error), "error");
    }
  });

  $("check-storage").addEventListener("click", async () => {
    try {
      const answer = await invoke("storage", { action: "check" });
      const broken = (answer.results || []).filter((result) => result.status !== "ok");
      if (answer.success && broken.length === 0) say("other-status", "The audio folder is fine");
      else say("other-status", `Problem with ${broken.map((result) => result.file).join(", ") || "the audio folder"}`, "error");
    } catch (error) {
      say("other-status", errorText(error), "error");
    }
  });
}

/** A preset file: JSON settings, laid over the current ones. */
async function importPreset(path) {
  try {
    const answer = await invoke("deeplink", { action: { action: "handle_preset_file", file_path: path } });
    const changes = JSON.parse(answer.content);
    if (!changes || typeof changes !== "object" || Array.isArray(changes)) throw new Error("the preset holds no settings");
    await applySettings(mergeSettings(settings, changes));
    say("link-status", `Preset imported: ${path}`);
  } catch (error) {
    say("link-status", `Preset not imported: ${errorText(error)}`, "error");
  }
}

// ------------------------------------------------------------------ player

const streamPort = createStreamPort();
const player = new Player($("audio"), streamPort, onPlayerChange);
const mediaSession = createMediaSession();
const acceptButton = createRepeatFilter();
let lastSync = { key: null, at: 0 };
// The taskbar starts out showing "play": only changes are reported.
let lastPlaying = false;
let lastSongKey = null;

function syncKey(state) {
  // Everything but the position: a change here is sent at once.
  const { currentTime, ...rest } = state;
  return JSON.stringify(rest);
}

function sendSync(state, force = false) {
  const key = syncKey(state);
  const now = performance.now();
  if (!force && key === lastSync.key && now - lastSync.at < SYNC_INTERVAL_MS) return;
  lastSync = { key, at: now };
  emit("miniplayer-sync", state).catch((error) => console.warn(`miniplayer-sync: ${errorText(error)}`));
}

function showCover(cover) {
  const image = $("cover");
  if (cover) {
    if (image.getAttribute("src") !== cover) image.src = cover;
    image.hidden = false;
  } else {
    image.removeAttribute("src");
    image.hidden = true;
  }
}

function onPlayerChange(state) {
  renderState(state);
  say("player-status", state.error || (state.isLoading ? "Loading\u2026" : ""), state.error ? "error" : "info");
  showCover(player.song ? player.song.cover : null);
  mediaSession.update(state, player.song);

  const songKey = JSON.stringify(state.song);
  if (songKey !== lastSongKey) {
    lastSongKey = songKey;
    writeStored(CURRENT_SONG_KEY, state.song);
  }
  if (state.isPlaying !== lastPlaying) {
    lastPlaying = state.isPlaying;
    writeStored(IS_PLAYING_KEY, state.isPlaying);
    if (inHost) invoke("taskbar", { isPlaying: state.isPlaying }).catch(() => {});
  }
  sendSync(state);
}

function installPlayerControls() {
  for (const button of document.querySelectorAll("[data-action]")) {
    button.addEventListener("click", () => player.perform(button.dataset.action));
  }
  const seek = $("seek");
  seek.addEventListener("change", () => player.seek(Number(seek.value)));
  const volume = $("volume");
  volume.addEventListener("input", () => player.setVolume(Number(volume.value)));
  $("play-url-form").addEventListener("submit", (event) => {
    event.preventDefault();
    player.playUrl($("play-url").value);
  });
  $("play-file-form").addEventListener("submit", (event) => {
    event.preventDefault();
    player.playFile($("play-file").value);
  });
  $("open-file").addEventListener("click", openFile);
  $("audio").addEventListener("seeked", () => mediaSession.seeked($("audio").currentTime));
  $("toggle-miniplayer").addEventListener("click", () => windowAction("toggle_miniplayer"));
  $("toggle-overlay").addEventListener("click", () => windowAction("toggle_overlay"));
  writeStored(IS_PLAYING_KEY, false);
  onPlayerChange(player.state());
}

/**
 * "Open file": the user picks a song in the system's dialog; the program
 * then lets the page read that file wherever it lies.
 */
async function openFile() {
  try {
    const picked = await invoke("plugin:dialog|open", {
      options: {
        filters: [{ name: "Audio", extensions: ["mp3", "wav", "ogg", "flac", "m4a"] }],
        multiple: false,
        directory: false,
        title: "Open file",
      },
    });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path !== "string" || !path) return;
    $("play-file").value = path;
    await player.playFile(path);
  } catch (error) {
    say("link-status", `No file opened: ${errorText(error)}`, "error");
  }
}

// ----------------------------------------------------------------- events

async function installListeners() {
  await installTitleBar($("titlebar"));
  await installZoom("main");

  await listen("media-button", (action) => {
    if (typeof action !== "string" || !acceptButton(action)) return;
    player.perform(action);
  });
  await listen("hotkey-action", (id) => {
    if (typeof id !== "string") return;
    if (player.perform(id)) return;
    if (id === "toggle_miniplayer" || id === "toggle_overlay") windowAction(id);
  });
  await listen("audio-duck", (on) => {
    // Restoring always works, also when the setting was switched off meanwhile.
    if (on === true && !settings.ducking) return;
    player.duck(on === true);
  });
  await listen("request-miniplayer-sync", () => sendSync(player.state(), true));
  await listen("miniplayer-state-changed", (state) => {
    $("toggle-miniplayer").setAttribute("aria-pressed", String(Boolean(state && state.active)));
  });
  await listen("overlay-state-changed", (state) => {
    $("toggle-overlay").setAttribute("aria-pressed", String(Boolean(state && state.active)));
  });
  for (const kind of DEEP_LINK_KINDS) {
    await listen(`deep-link:${kind}`, (payload) => {
      const value = String(payload ?? "");
      // A playlist may come as a file's whole text rather than a link.
      const shown = value.startsWith("melvra://") ? value : `${value.length} characters`;
      say("link-status", `Opened ${kind}: ${shown}`);
    });
  }
  await listen("file:preset", (path) => {
    if (typeof path === "string") importPreset(path);
  });
}

// ------------------------------------------------------------------ start

async function showVersionAndDevice() {
  let version = FALLBACK_VERSION;
  try {
    const answer = await invoke("get_app_version");
    if (typeof answer === "string" && answer) version = answer;
  } catch {
    // The fallback stands.
  }
  $("version").textContent = `v${version}`;
  if (!inHost) return;
  try {
    const answer = await invoke("window", { action: "get_device_name" });
    if (answer && answer.name) $("device-name").textContent = answer.name;
  } catch (error) {
    console.warn(`device name: ${errorText(error)}`);
  }
}

/**
 * The links the program was started with, each sent once to `deeplink`.
 * The window flag, and its copy in the session storage (which survives a
 * reload of the page, the flag does not), keep a reload from opening them
 * again.
 */
async function handleStartupLinks() {
  let done = Boolean(window[STARTUP_LINKS_FLAG]);
  try {
    done ||= window.sessionStorage.getItem(STARTUP_LINKS_FLAG) !== null;
  } catch {
    // No session storage: the window flag alone decides.
  }
  if (done) return;
  let links = null;
  try {
    links = await invoke("plugin:deep-link|get_current");
  } catch (error) {
    console.warn(`start-up links: ${errorText(error)}`);
  }
  const seen = new Set();
  for (const url of Array.isArray(links) ? links : []) {
    if (typeof url !== "string" || !url.startsWith("melvra://") || seen.has(url)) continue;
    seen.add(url);
    try {
      await invoke("deeplink", { action: { action: "handle_deep_link", url } });
    } catch (error) {
      console.warn(`deep link ${url}: ${errorText(error)}`);
    }
  }
  window[STARTUP_LINKS_FLAG] = true;
  try {
    window.sessionStorage.setItem(STARTUP_LINKS_FLAG, "1");
  } catch {
    // See above.
  }
}

async function refreshToken() {
  const refresh = readStored(REFRESH_TOKEN_KEY);
  const options = { method: "POST", url: "/refresh", kind: "backend" };
  if (typeof refresh === "string" && refresh) options.body = { refresh_token: refresh };
  const token = tokenFromRefreshAnswer(await invoke("request", { options }));
  writeStored(TOKEN_KEY, token);
  return token;
}

async function startRealtime() {
  const labels = { off: "", connecting: "Live: connecting", connected: "Live", refreshing: "Live: signing in again", stopped: "Live: signed out" };
  const session = new RealtimeSession({
    getToken: () => {
      const token = readStored(TOKEN_KEY);
      return typeof token === "string" && token ? token : null;
    },
    refreshToken,
    onStatus: (status) => {
      $("realtime-status").textContent = labels[status] ?? status;
    },
  });
  await session.attach();
  if (inHost && session.getToken()) await session.start();
  return session;
}

async function start() {
  installPlayerControls();
  await installListeners();
  if (inHost) await installTools(document, { streamPort });

  settings = saveSettings(await migrateLegacyPreferences(settings));
  installSettingsForm();
  configure(settings);
  validateProxy();

  await showVersionAndDevice();
  await handleStartupLinks();
  await startRealtime();
}

start();
