// The tools panel of the main page: long work a person can watch.
//
//   Download  `downloads` to a file the user names. While the command runs,
//             the partial file's size ("<destination>.part", through the
//             file-system plugin's stat) gives the bytes so far; the total,
//             when the server tells it, comes from a HEAD request through
//             the stream proxy. A failed download keeps its partial file,
//             and "Resume" continues it.
//   Updates   `updater` with the update's address; "update-download-progress"
//             events move the bar. A downloaded update can be installed.
//   Listen    `shazam` for the chosen seconds: the signature's length and the
//             length of the recording it covers.
// Every failure is said in words; the commands' own texts follow them.

import { invoke, listen, errorText } from "./host.js";
import { streamUrl } from "./player.js";

const POLL_MS = 250;

/** "812 B", "1.4 KB", "3.2 MB", "1.1 GB". */
export function formatBytes(bytes) {
  const value = Number(bytes);
  if (!Number.isFinite(value) || value < 0) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let unit = 0;
  let shown = value;
  while (shown >= 1024 && unit < units.length - 1) {
    shown /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${shown.toFixed(1)} ${units[unit]}`;
}

/** The percent done, or null when the total is not known. */
export function percentOf(done, total) {
  if (!(total > 0) || !(done >= 0)) return null;
  return Math.min(100, Math.round((100 * done) / total));
}

function network(text) {
  if (/resolve|Name or service not known|dns error/i.test(text)) return "the server's name cannot be found";
  if (/Couldn't connect|Connection refused|Failed to connect/i.test(text)) return "the server cannot be reached";
  if (/timed out|Timeout|too slow|low speed/i.test(text)) return "the server stopped sending";
  if (/Connection reset|transfer closed|partial file|Recv failure|end of file/i.test(text)) {
    return "the connection broke off";
  }
  if (/certificate|SSL|TLS/i.test(text)) return "the server's certificate is not trusted";
  return null;
}

/** A `downloads` failure in words. */
export function describeDownloadError(error) {
  const text = errorText(error);
  const status = /^Download failed with status (.+)$/.exec(text);
  if (status) return `The server answered ${status[1]}`;
  if (/^forbidden path: /.test(text)) return `The cover is outside the folders the program may read (${text})`;
  if (/Permission denied|Read-only file system|No space left/i.test(text)) return `The file cannot be written there: ${text}`;
  if (/must name a file|Is a directory|Not a directory/i.test(text)) return `That is not a file name to save to: ${text}`;
  if (/only http|scheme/i.test(text)) return `Only web addresses (http or https) can be downloaded: ${text}`;
  const reason = network(text);
  if (reason) return `The download stopped: ${reason} (${text})`;
  return `The download failed: ${text}`;
}

const UPDATE_TEXTS = [
  [/^Update URL must use HTTPS$/, () => "The update's address must begin with https://"],
  [/^Invalid update filename$/, () => "The update's file name cannot be used"],
  [/^Insecure update redirect$/, () => "The update server sent the download on to an address without https"],
  [/^Incomplete update download$/, () => "The update arrived incomplete"],
  [/^Сервер вернул: (.*)$/, (m) => `The update server answered ${m[1]}`],
  [/^Ошибка скачивания: (.*)$/, (m) => `The update could not be downloaded: ${network(m[1]) || m[1]}`],
  [/^Ошибка чтения: (.*)$/, (m) => `The update's download broke off: ${m[1]}`],
  [/^Ошибка записи: (.*)$/, (m) => `The update could not be written: ${m[1]}`],
  [/^Не удалось (создать файл|создать директорию|получить директорию кеша): (.*)$/, (m) => `The update cannot be saved: ${m[2]}`],
];

/** An `updater` or `install_update` failure in words. */
export function describeUpdateError(error) {
  const text = errorText(error);
  for (const [pattern, words] of UPDATE_TEXTS) {
    const match = pattern.exec(text);
    if (match) return words(match);
  }
  return `The update failed: ${text}`;
}

/** A `shazam` failure in words. */
export function describeListenError(error) {
  const text = errorText(error);
  const capture = /^Capture: (.*)$/.exec(text);
  if (capture) return `Nothing could be recorded: ${capture[1]}`;
  const signature = /^Sig: (.*)$/.exec(text);
  if (signature) return `The recording could not be turned into a signature: ${signature[1]}`;
  return `Listening failed: ${text}`;
}

/** The bytes of a "data:...;base64," signature. */
export function signatureBytes(dataUrl) {
  const text = String(dataUrl ?? "");
  const comma = text.indexOf("base64,");
  if (comma < 0) return 0;
  const body = text.slice(comma + 7).replace(/\s/g, "");
  const padding = body.endsWith("==") ? 2 : body.endsWith("=") ? 1 : 0;
  return Math.max(0, Math.floor((body.length * 3) / 4) - padding);
}

/** The file name an update is saved under: the address's own, or by kind. */
export function updateFileName(url, version) {
  let name = "";
  try {
    name = decodeURIComponent(new URL(url).pathname.split("/").pop() || "");
  } catch {
    name = "";
  }
  if (/\.(deb|rpm|AppImage)$/i.test(name) && !/[/\\:]/.test(name)) return name;
  return `melvra-${version || "latest"}.AppImage`;
}

function say(element, text, kind = "info") {
  element.textContent = text;
  element.dataset.kind = kind;
}

function showProgress(bar, done, total) {
  bar.hidden = false;
  const percent = percentOf(done, total);
  if (percent === null) bar.removeAttribute("value");
  else bar.value = percent;
}

/**
 * The size of what `url` names, asked with a HEAD request through the stream
 * proxy on `port`; null when it cannot tell (no proxy, a refused address, no
 * length).
 */
export async function remoteSize(port, url) {
  if (!Number.isInteger(port)) return null;
  try {
    const response = await fetch(streamUrl(port, url), { method: "HEAD" });
    const length = Number(response.headers.get("Content-Length"));
    return response.ok && length > 0 ? length : null;
  } catch {
    return null;
  }
}

/**
 * Wires the panel's three forms in `root`. `deps` replaces the host's calls
 * in tests: {invoke, listen, streamPort, sizeOf(url), pollMs}.
 */
export async function installTools(root, deps = {}) {
  const call = deps.invoke ?? invoke;
  const hear = deps.listen ?? listen;
  const streamPort = deps.streamPort ?? (async () => null);
  const sizeOf = deps.sizeOf ?? (async (url) => remoteSize(await streamPort().catch(() => null), url));
  const pollMs = deps.pollMs ?? POLL_MS;
  const $ = (id) => root.querySelector(`#${id}`);

  // ---- download ----
  const download = {
    form: $("download-form"),
    url: $("download-url"),
    path: $("download-path"),
    start: $("download-start"),
    resume: $("download-resume"),
    bar: $("download-progress"),
    status: $("download-status"),
  };
  let downloading = false;

  async function runDownload() {
    if (downloading) return;
    const url = download.url.value.trim();
    const destination = download.path.value.trim();
    if (!url || !destination) return;
    downloading = true;
    download.start.disabled = true;
    download.resume.hidden = true;
    let total = null;
    let done = 0;
    const shown = () => {
      showProgress(download.bar, done, total);
      const percent = percentOf(done, total);
      say(download.status, `Downloading\u2026 ${formatBytes(done)}${total ? ` of ${formatBytes(total)} (${percent}%)` : ""}`);
    };
    shown();
    sizeOf(url).then((size) => {
      total = size;
      if (downloading) shown();
    });
    let polling = true;
    const poll = async () => {
      while (polling) {
        try {
          const info = await call("plugin:fs|stat", { path: `${destination}.part` });
          if (polling && info && Number.isFinite(info.size)) {
            done = info.size;
            shown();
          }
        } catch {
          // No partial file yet.
        }
        await new Promise((resolve) => setTimeout(resolve, pollMs));
      }
    };
    const polled = poll();
    try {
      const answer = await call("downloads", { action: { action: "download", url, destination_path: destination, resume: true } });
      polling = false;
      await polled;
      done = answer.bytes_written;
      total = total ?? done;
      showProgress(download.bar, done, done);
      download.bar.value = 100;
      say(download.status, `Saved ${formatBytes(answer.bytes_written)} to ${answer.path}${answer.resumed ? " (resumed)" : ""}`);
    } catch (error) {
      polling = false;
      await polled;
      say(download.status, describeDownloadError(error), "error");
      download.resume.hidden = false;
    } finally {
      downloading = false;
      download.start.disabled = false;
    }
  }

  download.form.addEventListener("submit", (event) => {
    event.preventDefault();
    runDownload();
  });
  download.resume.addEventListener("click", () => runDownload());

  // ---- updates ----
  const update = {
    form: $("update-form"),
    url: $("update-url"),
    version: $("update-version"),
    bar: $("update-progress"),
    status: $("update-status"),
    install: $("update-install"),
  };
  let updating = false;
  let downloaded = null;
  await hear("update-download-progress", (progress) => {
    if (!updating || !progress || typeof progress !== "object") return;
    showProgress(update.bar, progress.downloaded, progress.total);
    say(update.status, `Downloading the update\u2026 ${formatBytes(progress.downloaded)} of ${formatBytes(progress.total)} (${progress.percent}%)`);
  });

  update.form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (updating) return;
    const url = update.url.value.trim();
    const version = update.version.value.trim() || "latest";
    if (!url) {
      say(update.status, "Give the address of the update", "error");
      return;
    }
    updating = true;
    update.install.hidden = true;
    update.bar.hidden = false;
    update.bar.removeAttribute("value");
    say(update.status, "Looking for the update\u2026");
    try {
      const answer = await call("updater", { url, filename: updateFileName(url, version), version, platform: "linux" });
      downloaded = answer.path;
      update.bar.value = 100;
      say(update.status, `Version ${version} is ready to install: ${answer.path}`);
      update.install.hidden = false;
    } catch (error) {
      update.bar.hidden = true;
      say(update.status, describeUpdateError(error), "error");
    } finally {
      updating = false;
    }
  });
  update.install.addEventListener("click", async () => {
    if (!downloaded) return;
    try {
      await call("install_update", { path: downloaded, auto: false });
      say(update.status, "Installing the update\u2026");
    } catch (error) {
      say(update.status, describeUpdateError(error), "error");
    }
  });

  // ---- listen ----
  const recognise = { form: $("listen-form"), seconds: $("listen-seconds"), status: $("listen-status"), button: $("listen-start") };
  recognise.form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const seconds = Math.round(Number(recognise.seconds.value) || 5);
    recognise.button.disabled = true;
    say(recognise.status, `Listening for ${seconds} s\u2026`);
    try {
      const answer = await call("shazam", { durationSecs: seconds });
      if (!answer || !answer.signature) {
        say(recognise.status, "Nothing was recorded", "error");
      } else {
        const recorded = (Number(answer.sampleMs) / 1000).toFixed(1);
        say(recognise.status, `Signature of ${formatBytes(signatureBytes(answer.signature))} from ${recorded} s of sound`);
      }
    } catch (error) {
      say(recognise.status, describeListenError(error), "error");
    } finally {
      recognise.button.disabled = false;
    }
  });
}

