// Classic script, run before any module: paints the last theme the front end
// cached, so a page never flashes in the wrong colours while its modules load,
// and marks the document (data-host) when the desktop program's page API is
// there, so controls that only make sense in a window show from the start.
//
//   cached-theme-metadata   {"mode": "light" | "dark"} (or the bare word)
//   cached-theme-variables  {"--name": "value", ...} (the "--" may be left out)
//
// The main page reads both, the miniplayer and the overlay only the variables
// (they follow the main window's colours but keep their own light/dark look).
(function () {
  "use strict";
  var root = document.documentElement;
  var withMode = root.hasAttribute("data-theme-mode");

  if (window.__MELVRA_HOST__) root.setAttribute("data-host", "");

  function read(key) {
    try {
      var text = window.localStorage.getItem(key);
      if (text === null) return null;
      try {
        return JSON.parse(text);
      } catch (notJson) {
        return text;
      }
    } catch (noStorage) {
      return null;
    }
  }

  if (withMode) {
    var meta = read("cached-theme-metadata");
    var mode = typeof meta === "string" ? meta : meta && typeof meta.mode === "string" ? meta.mode : null;
    if (mode === "light" || mode === "dark") root.setAttribute("data-theme", mode);
  }

  var variables = read("cached-theme-variables");
  if (variables && typeof variables === "object" && !Array.isArray(variables)) {
    Object.keys(variables).forEach(function (name) {
      var value = variables[name];
      if (typeof value !== "string" && typeof value !== "number") return;
      root.style.setProperty(name.indexOf("--") === 0 ? name : "--" + name, String(value));
    });
  }
})();
