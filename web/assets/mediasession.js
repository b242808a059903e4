// The program's own media session: what the desktop's player applets and
// media keys show and control (on Linux the program's MPRIS player). The main
// page feeds it from the player state through the media plugin:
//
//   initialize_session    once per page life, before anything else;
//   set_metadata          when the current song changes (once its length is
//                         known, or it plays or fails without one), followed
//                         by set_playback_info;
//   set_playback_status   on play and pause without a song change;
//   set_position          when the position jumps (a seek);
//   clear_metadata        when no song is current.
//
// The calls go out one after the other, in the order of the changes; a
// failed call is logged and does not stop the next. The desktop's buttons
// come back to the page as the "media-button" event.

import { inHost, invoke, errorText } from "./host.js";

const UNKNOWN = "Unknown";
// A cover embedded in a file travels as a data URL; one larger than this is
// left out rather than sent over the session bus with every change.
const MAX_INLINE_COVER = 256 * 1024;

function artworkOf(cover) {
  if (typeof cover !== "string" || !cover) return "";
  if (cover.startsWith("data:")) return cover.length <= MAX_INLINE_COVER ? cover : "";
  return /^(https?|file):/.test(cover) ? cover : "";
}

/** The metadata the media plugin takes for `song` (with its `album` and `cover`). */
export function sessionMetadata(song, duration) {
  const artist = song.artist || "";
  return {
    title: song.title || UNKNOWN,
    artist: artist || UNKNOWN,
    album: song.album || "",
    albumArtist: artist,
    duration: Number.isFinite(duration) && duration > 0 ? Math.floor(duration) : 0,
    artworkUrl: artworkOf(song.cover),
    artworkData: "",
  };
}

/**
 * Returns {update(state, song), seeked(position)}: `update` with every player
 * state and the current song record (null for none), `seeked` after a jump.
 * `call` is the host's invoke (a stand-in in tests).
 */
export function createMediaSession(call = invoke, enabled = inHost) {
  let queue = Promise.resolve();
  let started = false;
  let shownSong = undefined; // the song the session shows; undefined: nothing sent yet
  let shownStatus = null;

  const send = (command, args) => {
    queue = queue.then(async () => {
      try {
        if (!started) {
          started = true;
          await call("plugin:media|initialize_session", { request: { appId: "melvra", appName: "Melvra" } });
        }
        await call(`plugin:media|${command}`, args);
      } catch (error) {
        console.warn(`media session ${command}: ${errorText(error)}`);
      }
    });
    return queue;
  };

  return {
    update(state, song) {
      if (!enabled) return queue;
      const status = state.isPlaying ? "playing" : "paused";
      if (!song) {
        if (shownSong !== null && shownSong !== undefined) send("clear_metadata");
        shownSong = null;
        shownStatus = null;
        return queue;
      }
      if (song !== shownSong) {
        // A song is announced once there is something worth showing: its
        // length, or playback (a stream without an end), or a failure.
        if (!(state.duration > 0 || state.isPlaying || state.error)) return queue;
        shownSong = song;
        shownStatus = status;
        send("set_metadata", { metadata: sessionMetadata(song, state.duration) });
        return send("set_playback_info", {
          info: { status, position: Math.floor(state.currentTime || 0), shuffle: false, repeatMode: "none", playbackRate: 1 },
        });
      }
      if (status !== shownStatus) {
        shownStatus = status;
        return send("set_playback_status", { status });
      }
      return queue;
    },
    seeked(position) {
      if (!enabled || !shownSong || !Number.isFinite(position)) return queue;
      return send("set_position", { position: Math.max(0, Math.floor(position)) });
    },
  };
}
