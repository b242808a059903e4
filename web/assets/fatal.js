// Classic script for the main page, run before any module: the last-resort
// error screen. Anything thrown and not caught, and any promise rejected with
// nobody listening, covers the whole window with the error text and its stack,
// so that a broken start never leaves an invisible (transparent) window.
// A click copies the text, for a bug report.
//
// ResizeObserver's loop warnings arrive as window errors too; they are noise,
// not failures, and never raise the screen.
(function () {
  "use strict";
  var OVERLAY_ID = "melvra-fatal-crash-overlay";

  function describe(error) {
    if (error instanceof Error) {
      return { message: (error.name ? error.name + ": " : "") + error.message, stack: error.stack || "" };
    }
    if (error && typeof error === "object") {
      var message = typeof error.message === "string" ? error.message : null;
      if (message === null) {
        try {
          message = JSON.stringify(error);
        } catch (cycle) {
          message = String(error);
        }
      }
      return { message: message, stack: typeof error.stack === "string" ? error.stack : "" };
    }
    return { message: String(error), stack: "" };
  }

  function ignored(text) {
    return /resizeobserver/i.test(text);
  }

  function copy(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).catch(function () {
        copyWithSelection(text);
      });
    }
    copyWithSelection(text);
    return Promise.resolve();
  }

  function copyWithSelection(text) {
    var area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    try {
      document.execCommand("copy");
    } catch (unsupported) {
      // Nothing more to try: the text is still on screen.
    }
    area.remove();
  }

  function show(error) {
    var details = describe(error);
    if (ignored(details.message) || ignored(details.stack)) return;
    var text = details.stack && details.stack.indexOf(details.message) === -1
      ? details.message + "\n\n" + details.stack
      : details.stack || details.message;

    var overlay = document.getElementById(OVERLAY_ID);
    if (overlay) {
      // The first error is usually the cause: keep it, count the others.
      var more = overlay.querySelector(".fatal-more");
      var count = Number(overlay.getAttribute("data-more") || "0") + 1;
      overlay.setAttribute("data-more", String(count));
      more.textContent = count + " more error" + (count === 1 ? "" : "s") + " after this one.";
      return;
    }

    overlay = document.createElement("div");
    overlay.id = OVERLAY_ID;
    overlay.setAttribute("role", "alertdialog");
    overlay.setAttribute("aria-label", "The application stopped with an error");
    overlay.style.cssText =
      "position:fixed;inset:0;z-index:2147483647;display:flex;flex-direction:column;gap:12px;" +
      "padding:32px;overflow:auto;cursor:copy;background:#1b1017;color:#f6e8ee;" +
      "font:13px/1.5 ui-monospace,monospace;border-radius:inherit;";

    var title = document.createElement("strong");
    title.style.cssText = "font:600 18px/1.3 system-ui,sans-serif;";
    title.textContent = "Something went wrong";
    var hint = document.createElement("span");
    hint.style.cssText = "font:13px/1.4 system-ui,sans-serif;opacity:.75;";
    hint.textContent = "Click anywhere to copy the error. Restart the application to continue.";
    var body = document.createElement("pre");
    body.style.cssText = "margin:0;white-space:pre-wrap;word-break:break-word;";
    body.textContent = text;
    var more = document.createElement("span");
    more.className = "fatal-more";
    more.style.cssText = "opacity:.75;";

    overlay.appendChild(title);
    overlay.appendChild(hint);
    overlay.appendChild(body);
    overlay.appendChild(more);
    overlay.addEventListener("click", function () {
      copy(text).then(function () {
        hint.textContent = "Copied.";
      });
    });
    (document.body || document.documentElement).appendChild(overlay);
  }

  window.__showFatalError = show;

  window.addEventListener("error", function (event) {
    show(event.error !== undefined && event.error !== null ? event.error : event.message);
  });
  window.addEventListener("unhandledrejection", function (event) {
    show(event.reason);
  });
})();
