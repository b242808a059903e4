// Shared by the three pages: how the player state is shown, and how the
// miniplayer and the overlay follow the main page's player.
//
// The main page owns the one <audio> element. It announces its state with
// "miniplayer-sync" and keeps the current song in the browser storage
// (shared by all pages of the app); the small pages show that, ask for a
// fresh state with "request-miniplayer-sync" when they start, and send their
// button presses back as "media-button".

import { emit, listen, readStored, errorText } from "./host.js";

export const CURRENT_SONG_KEY = "melvra-current-song";
export const IS_PLAYING_KEY = "melvra-is-playing";

export function formatTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const whole = Math.floor(seconds);
  const minutes = Math.floor(whole / 60);
  const rest = String(whole % 60).padStart(2, "0");
  return minutes >= 60 ? `${Math.floor(minutes / 60)}:${String(minutes % 60).padStart(2, "0")}:${rest}` : `${minutes}:${rest}`;
}

const REPEAT_GLYPHS = { none: "\u21BB", all: "\u21BB", one: "\u21BA" };

/** Shows a player state in whichever of the known elements the page has. */
export function renderState(state, doc = document) {
  const $ = (id) => doc.getElementById(id);
  const song = state.song;
  const set = (id, value) => {
    const element = $(id);
    if (element && element.textContent !== value) element.textContent = value;
  };
  set("song-title", song ? song.title || "Untitled" : "Nothing playing");
  set("song-artist", song ? song.artist || "" : "");
  set("song-album", song ? song.album || "" : "");
  set("time-current", formatTime(state.currentTime));
  set("time-duration", formatTime(state.duration));

  const playPause = $("play-pause");
  if (playPause) {
    playPause.textContent = state.isPlaying ? "\u258C\u258C" : "\u25B6";
    playPause.title = state.isPlaying ? "Pause" : "Play";
    playPause.toggleAttribute("data-loading", Boolean(state.isLoading));
  }
  const seek = $("seek");
  if (seek && doc.activeElement !== seek) {
    seek.max = String(state.duration || 0);
    seek.value = String(state.currentTime || 0);
  }
  const volume = $("volume");
  if (volume && doc.activeElement !== volume) volume.value = String(state.volume ?? 1);
  const repeat = $("repeat");
  if (repeat) {
    repeat.textContent = REPEAT_GLYPHS[state.repeatMode] || REPEAT_GLYPHS.none;
    repeat.title = `Repeat: ${state.repeatMode || "none"}`;
    repeat.setAttribute("aria-pressed", String(state.repeatMode !== "none"));
  }
  const shuffle = $("shuffle");
  if (shuffle) shuffle.setAttribute("aria-pressed", String(Boolean(state.shuffle)));
  const progress = $("progress");
  if (progress) progress.style.width = state.duration > 0 ? `${(100 * state.currentTime) / state.duration}%` : "0";
}

/** The state the small pages can show before the main page has answered. */
export function storedState() {
  return {
    song: readStored(CURRENT_SONG_KEY),
    isPlaying: readStored(IS_PLAYING_KEY) === true,
    isLoading: false,
    currentTime: 0,
    duration: 0,
    volume: 1,
    repeatMode: "none",
    shuffle: false,
  };
}

const send = (action) =>
  emit("media-button", action).catch((error) => console.warn(`media-button not sent: ${errorText(error)}`));

/**
 * Makes a small page follow the main page's player: buttons with
 * data-action, and the seek and volume sliders, send "media-button";
 * "miniplayer-sync" updates the view. Returns the last state seen.
 */
export async function followPlayer(onState = () => {}, doc = document) {
  let state = storedState();
  renderState(state, doc);
  onState(state);
  await listen("miniplayer-sync", (next) => {
    if (!next || typeof next !== "object") return;
    state = next;
    renderState(state, doc);
    onState(state);
  });
  for (const button of doc.querySelectorAll("[data-action]")) {
    button.addEventListener("click", () => send(button.dataset.action));
  }
  const seek = doc.getElementById("seek");
  if (seek) seek.addEventListener("change", () => send(`seek:${Number(seek.value)}`));
  const volume = doc.getElementById("volume");
  if (volume) volume.addEventListener("input", () => send(`volume:${Number(volume.value)}`));
  await emit("request-miniplayer-sync", null).catch((error) => console.warn(errorText(error)));
  return state;
}
