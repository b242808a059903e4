// The settings the native side cares about, kept in the browser storage and
// handed to `configure_runtime`.
//
// The stored object has the shape of the runtime configuration itself
// ({window, overlay, routing, language, discord, zapret}) plus `ducking`, the
// one setting only the page reads. Every reader goes through
// `normalizeSettings`, so a value missing or mistyped in the storage (an older
// build, a hand edit, an imported preset) falls back to its default instead of
// reaching the native reader, which would refuse the whole configuration.

import { inHost, invoke, emit, errorText, readStored, writeStored } from "./host.js";

export const SETTINGS_KEY = "melvra-settings";
export const MIGRATION_MARKER = "migration:native-preferences:v1";
export const LEGACY_KEY = "melvra-legacy-preferences";

export const PLATFORMS = ["youtube", "soundcloud", "spotify", "vk", "yandex", "deezer", "applemusic"];

export const OVERLAY_MODES = ["disabled", "island", "card", "docked", "fullscreen"];
export const OVERLAY_POSITIONS = [
  "top-left", "top-center", "top-right",
  "left-center", "center", "right-center",
  "bottom-left", "bottom-center", "bottom-right",
];
export const PROXY_MODES = ["internal", "personal", "zapret", "none"];
// The tray's languages, in the codes the native side reads ("ua", not the
// ISO "uk"); anything else there counts as Russian.
export const LANGUAGES = ['en', 'ru', 'ua'];
// The page itself speaks English.
export const DEFAULT_LANGUAGE = 'en';
export const STREAM_DELIVERIES = ["proxy", "storage"];

export function defaultSettings() {
  const platforms = {};
  for (const name of PLATFORMS) platforms[name] = { use_proxy: false, token: null, oauth: null };
  return {
    window: {minimizetotray: true, autolaunch: false, maximized_scale: 100, default_scale: 100},
    overlay: {mode: 'disabled', position: 'top-right', opacity: 0.9, size: 100, w: 340, h: 58, border: 'default'},
    routing: {platforms, proxy: {url: null, stream_delivery: 'proxy', proxy_mode: 'internal'}},
    language: DEFAULT_LANGUAGE,
    discord: false,
    zapret: null,
    ducking: true,
  };
}

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const bool = (value, fallback) => (typeof value === "boolean" ? value : fallback);
const text = (value, fallback) => (typeof value === "string" && value !== "" ? value : fallback);
const number = (value, fallback) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);
// Absent, empty or blank texts are "not set" (null), never "".
const optionalText = (value) => (typeof value === "string" && value.trim() !== "" ? value.trim() : null);
// Earlier builds stored Ukrainian as "uk"; an unknown code falls back.
const language = (value) => {
  const code = value === 'uk' ? 'ua' : value;
  return LANGUAGES.includes(code) ? code : DEFAULT_LANGUAGE;
};
// The scales are whole percentages; unset (or nonsense) means 100. The
// native side clamps them to its own range.
const scale = (value) => (typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.round(value) : 100);

/** A complete settings object from whatever was stored (or nothing). */
export function normalizeSettings(raw) {
  const d = defaultSettings();
  const s = isObject(raw) ? raw : {};
  const win = isObject(s.window) ? s.window : {};
  const overlay = isObject(s.overlay) ? s.overlay : {};
  const routing = isObject(s.routing) ? s.routing : {};
  const platforms = isObject(routing.platforms) ? routing.platforms : {};
  const proxy = isObject(routing.proxy) ? routing.proxy : {};

  const out = {
    window: {
      minimizetotray: bool(win.minimizetotray, d.window.minimizetotray),
      autolaunch: bool(win.autolaunch, d.window.autolaunch),
      maximized_scale: scale(win.maximized_scale),
      default_scale: scale(win.default_scale),
    },
    overlay: {
      mode: text(overlay.mode, d.overlay.mode),
      position: text(overlay.position, d.overlay.position),
      opacity: number(overlay.opacity, d.overlay.opacity),
      size: number(overlay.size, d.overlay.size),
      w: number(overlay.w, d.overlay.w),
      h: number(overlay.h, d.overlay.h),
      border: text(overlay.border, d.overlay.border),
    },
    routing: {
      platforms: {},
      proxy: {
        url: optionalText(proxy.url),
        stream_delivery: text(proxy.stream_delivery, d.routing.proxy.stream_delivery),
        proxy_mode: text(proxy.proxy_mode, d.routing.proxy.proxy_mode),
      },
    },
    language: language(s.language),
    discord: bool(s.discord, d.discord),
    zapret: optionalText(s.zapret),
    ducking: bool(s.ducking, d.ducking),
  };
  for (const name of PLATFORMS) {
    const p = isObject(platforms[name]) ? platforms[name] : {};
    out.routing.platforms[name] = {
      use_proxy: bool(p.use_proxy, false),
      token: optionalText(p.token),
      oauth: optionalText(p.oauth),
    };
  }
  return out;
}

/** The `configuration` argument of `configure_runtime` for these settings. */
export function runtimeConfiguration(settings) {
  const s = normalizeSettings(settings);
  const configuration = {
    window: { ...s.window },
    overlay: { ...s.overlay },
    routing: {
      platforms: Object.fromEntries(PLATFORMS.map((name) => [name, { ...s.routing.platforms[name] }])),
      proxy: { ...s.routing.proxy },
    },
    language: s.language,
    discord: s.discord,
  };
  // The folder is left out, not sent as null, when there is none.
  if (s.zapret !== null) configuration.zapret = s.zapret;
  return configuration;
}

export function loadSettings() {
  return normalizeSettings(readStored(SETTINGS_KEY));
}

export function saveSettings(settings) {
  const s = normalizeSettings(settings);
  writeStored(SETTINGS_KEY, s);
  return s;
}

/**
 * Settings with `changes` laid over them, key by key at every level; the
 * result is normalised, so unknown keys of `changes` are dropped.
 */
export function mergeSettings(settings, changes) {
  const merge = (base, top) => {
    if (!isObject(base) || !isObject(top)) return top === undefined ? base : top;
    const out = { ...base };
    for (const [key, value] of Object.entries(top)) out[key] = merge(base[key], value);
    return out;
  };
  return normalizeSettings(merge(normalizeSettings(settings), isObject(changes) ? changes : {}));
}

/**
 * Returns `configure(settings)`: sends the settings to the native side and
 * then tells every window with "settings-changed". Calls never overlap: each
 * waits for the one before it to finish, so the native side applies them in
 * the order the user made them. The settings are copied when `configure` is
 * called, not when the call finally goes out. A failed call is logged and
 * still followed by "settings-changed": the stored settings did change, and
 * the other pages follow the storage, not the native side.
 */
export function createConfigurator({ onError = (message) => console.warn(message) } = {}) {
  let tail = Promise.resolve();
  let queued = 0;
  return function configure(settings) {
    const snapshot = normalizeSettings(settings);
    const configuration = runtimeConfiguration(snapshot);
    const run = async () => {
      if (inHost) {
        try {
          await invoke("configure_runtime", { configuration });
        } catch (error) {
          onError(`configure_runtime failed: ${errorText(error)}`);
        }
      }
      try {
        await emit("settings-changed", snapshot);
      } catch (error) {
        onError(`settings-changed not sent: ${errorText(error)}`);
      }
    };
    // With nothing queued the call goes out at once (so it keeps its place
    // among the page's other calls); otherwise after the last queued one.
    const step = (queued === 0 ? run() : tail.then(run)).finally(() => {
      queued -= 1;
    });
    queued += 1;
    tail = step;
    return step;
  };
}

/**
 * Brings over, once, the settings that older versions of the program kept
 * on their own. The marker is set only after an answer (null included), so
 * a failed read is tried again at the next start. The whole answer is kept
 * for later use; of it, only values stored under this front end's own
 * setting names are taken over now.
 */
export async function migrateLegacyPreferences(settings) {
  try {
    if (window.localStorage.getItem(MIGRATION_MARKER) !== null) return settings;
  } catch {
    return settings; // No storage: nothing could be remembered anyway.
  }
  let legacy;
  try {
    legacy = await invoke("read_legacy_preferences");
  } catch (error) {
    console.warn(`read_legacy_preferences failed: ${errorText(error)}`);
    return settings;
  }
  let result = settings;
  if (isObject(legacy)) {
    writeStored(LEGACY_KEY, legacy);
    const old = isObject(legacy.settings) ? legacy.settings : {};
    const system = isObject(old.systemSettings) ? old.systemSettings : {};
    const changes = {};
    for (const key of ["minimizetotray", "autolaunch", "maximized_scale", "default_scale"]) {
      if (key in system) (changes.window ??= {})[key] = system[key];
    }
    for (const key of ["language", "discord", "zapret"]) {
      if (key in system) changes[key] = system[key];
    }
    if (isObject(old.playerSettings) && "ducking" in old.playerSettings) changes.ducking = old.playerSettings.ducking;
    result = mergeSettings(settings, changes);
  }
  try {
    window.localStorage.setItem(MIGRATION_MARKER, "1");
  } catch {
    // Without storage the next start asks again; harmless.
  }
  return result;
}
