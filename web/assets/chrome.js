// The window furniture the pages draw themselves: their windows have no frame
// and a transparent background, so the title bar with its buttons, the drag
// area and the page zoom are the page's job.

import { inHost, invoke, listen, errorText } from "./host.js";

const quiet = (promise, what) =>
  promise.catch((error) => console.warn(`${what} failed: ${errorText(error)}`));

/** Sends one action of the program's `window` command. */
export function windowAction(action) {
  return quiet(invoke("window", { action }), `window ${action}`);
}

/**
 * Makes `area` move its window: a left press starts dragging, a double press
 * runs `onDouble` (maximise or restore on the main window). Presses on
 * controls inside the area stay with those controls.
 */
export function makeDragArea(area, onDouble = null) {
  if (!inHost) return;
  const interactive = "button, a, input, select, textarea, label, [contenteditable], [data-no-drag]";
  area.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || event.target.closest(interactive)) return;
    if (event.detail === 2) {
      if (onDouble) onDouble();
      return;
    }
    if (event.detail === 1) quiet(invoke("plugin:window|start_dragging"), "start_dragging");
  });
}

/**
 * The main window's title bar: minimise, maximise / restore, close, all
 * through the `window` command, and the drag area around them. The maximise
 * button follows "window-state-changed". Outside the desktop program the
 * buttons have nothing to act on and are hidden by the style sheet.
 */
export async function installTitleBar(bar) {
  for (const button of bar.querySelectorAll("[data-window-action]")) {
    button.addEventListener("click", () => windowAction(button.dataset.windowAction));
  }
  makeDragArea(bar, () => windowAction("toggle_maximize"));
  const maximize = bar.querySelector('[data-window-action="toggle_maximize"]');
  await listen("window-state-changed", (state) => {
    const maximized = Boolean(state && (state.isMaximized || state.isFullscreen));
    document.documentElement.toggleAttribute("data-maximized", maximized);
    if (maximize) maximize.title = maximized ? "Restore" : "Maximise";
  });
}

/**
 * Page zoom as the program announces it ("set-zoom-factor"), applied again
 * whenever the window state changes. The web view's own zoom is asked for
 * first; where that is refused the page scales itself.
 */
export async function installZoom(label) {
  let factor = 1;
  const apply = async () => {
    const value = Math.min(Math.max(factor, 0.5), 2.5);
    try {
      await invoke("plugin:webview|set_webview_zoom", { label, value });
      document.documentElement.style.removeProperty("zoom");
    } catch {
      document.documentElement.style.zoom = String(value);
    }
  };
  await listen("set-zoom-factor", (value) => {
    if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) return;
    factor = value;
    if (inHost) apply();
  });
  await listen("window-state-changed", () => {
    if (inHost && factor !== 1) apply();
  });
}
