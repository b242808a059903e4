// Entry of the overlay window's page: the always-on-top now-playing strip.
//
// Its look follows the overlay settings (from the storage at start, then
// from "settings-changed"). When the geometry in those settings changes the
// page asks the program to move and size its window with `overlay` "update";
// the first render asks nothing, since the program placed the window from the
// same settings when it showed it.

import { inHost, invoke, listen, errorText } from "./host.js";
import { loadSettings, normalizeSettings } from "./settings.js";
import { followPlayer } from "./nowplaying.js";
import { makeDragArea } from "./chrome.js";

const GEOMETRY = ["w", "h", "size", "mode", "position"];
const strip = document.getElementById("strip");

function geometryOf(overlay) {
  return Object.fromEntries(GEOMETRY.map((key) => [key, overlay[key]]));
}

function show(overlay) {
  strip.dataset.mode = overlay.mode;
  strip.dataset.border = overlay.border;
  document.documentElement.style.setProperty("--overlay-opacity", String(overlay.opacity));
}

let current = geometryOf(loadSettings().overlay);
show(loadSettings().overlay);
makeDragArea(strip);

listen("settings-changed", (payload) => {
  const overlay = normalizeSettings(payload).overlay;
  show(overlay);
  const next = geometryOf(overlay);
  if (GEOMETRY.every((key) => next[key] === current[key])) return;
  current = next;
  if (!inHost) return;
  invoke("overlay", { action: "update", payload: next }).catch((error) =>
    console.warn(`overlay update failed: ${errorText(error)}`),
  );
});

followPlayer();
