// Entry of the miniplayer window's page: a small card that mirrors the main
// page's player and sends its button presses back. The hide button and the
// drag area act on this window.

import { followPlayer } from "./nowplaying.js";
import { makeDragArea, windowAction } from "./chrome.js";

const bar = document.getElementById("mini-bar");
makeDragArea(bar);
document.getElementById("close").addEventListener("click", () => windowAction("toggle_miniplayer"));

followPlayer();
