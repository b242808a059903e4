// Checks of the reference front end's rules, run in a real web view against
// a scripted native side (see web_checks_test.cpp). Each check reports its
// outcome; the native side fails the test for any that did not pass.
//
// The native side records the calls it gets; `test_calls` answers them and
// clears the record. The first `configure_runtime` is answered only after a
// pause, to show that a second call waits for it.
import {emit, invoke, listen} from '/assets/host.js';
import {describeFileRefusal, describeMediaError, describeStreamFailure} from '/assets/failures.js';
import {createMediaSession} from '/assets/mediasession.js';
import {createRepeatFilter, createStreamPort, MEDIA_BUTTON_REPEAT_MS} from '/assets/player.js';
import {RealtimeSession, REFRESH_GRACE_MS, tokenFromRefreshAnswer} from '/assets/realtime.js';
import {createConfigurator, defaultSettings, normalizeSettings} from '/assets/settings.js';
import {describeDownloadError, describeListenError, describeUpdateError, installTools, signatureBytes} from '/assets/tools.js';

const results = [];

async function check(name, body) {
  try {
    await body();
    results.push({ name, ok: true });
  } catch (error) {
    results.push({ name, ok: false, error: String((error && error.stack) || error) });
  }
}

function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const b = JSON.stringify(expected);
  if (a !== b) throw new Error(`${what}: got ${a}, want ${b}`);
}

async function until(condition, what, limitMs = 5000) {
  const deadline = performance.now() + limitMs;
  while (!(await condition())) {
    if (performance.now() > deadline) throw new Error(`never happened: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const calls = () => invoke("test_calls");

await check("a media button repeated within the window is acted on once", () => {
  let now = 0;
  const accept = createRepeatFilter(MEDIA_BUTTON_REPEAT_MS, () => now);
  const seen = [];
  for (const [at, action] of [[0, "toggle"], [120, "toggle"], [299, "toggle"], [300, "toggle"], [310, "next"], [320, "toggle"], [900, "toggle"]]) {
    now = at;
    if (accept(action)) seen.push(`${at}:${action}`);
  }
  equal(MEDIA_BUTTON_REPEAT_MS, 300, "window");
  equal(seen, ["0:toggle", "300:toggle", "310:next", "320:toggle", "900:toggle"], "accepted");
});

await check("configure_runtime calls never overlap and carry the settings as they were", async () => {
  await calls();
  const heard = [];
  const stop = await listen("settings-changed", (payload) => heard.push(payload.language));
  const configure = createConfigurator({ onError: (message) => heard.push(`error: ${message}`) });
  const first = { ...defaultSettings(), language: "en" };
  const second = { ...defaultSettings(), language: "ua" };
  const done = [configure(first), configure(second)];
  first.language = "changed after the call";
  await Promise.all(done);
  await until(() => heard.length >= 2, "two settings-changed events");
  await stop();
  equal(await calls(), ["configure_runtime en", "answered en", "configure_runtime ua", "answered ua"], "native order");
  equal(heard, ["en", "ua"], "settings-changed");
});

await check('the page sends its own language, and Ukrainian as the native side reads it', async () => {
  const page = new DOMParser().parseFromString(await (await fetch('/index.html')).text(), 'text/html');
  equal(defaultSettings().language, page.documentElement.lang, 'the default is the page\'s language');
  const offered = [...page.querySelectorAll('select[name="language"] option')].map((option) => option.value);
  equal([...offered].sort(), ['en', 'ru', 'ua'], 'offered codes');
  const read = (language) => normalizeSettings({language}).language;
  equal(['en', 'ru', 'ua', 'uk', '', 'de', 7].map(read), ['en', 'ru', 'ua', 'ua', 'en', 'en', 'en'], 'stored codes');
});

await check("the stream port is asked for only when none is published, and then once", async () => {
  await calls();
  window.__MELVRA_STREAM__ = { port: 5555 };
  const published = createStreamPort();
  equal(await published(), 5555, "published port");
  equal(await calls(), [], "no stream call");
  delete window.__MELVRA_STREAM__;
  const asking = createStreamPort();
  equal([await asking(), await asking()], [4321, 4321], "asked port");
  equal(await calls(), ["stream"], "one stream call");
});

await check("the realtime session reconnects when closed, refreshes once on refusal, then gives up", async () => {
  await calls();
  let token = "t1";
  let now = 1_000_000;
  const statuses = [];
  const session = new RealtimeSession({
    getToken: () => token,
    refreshToken: async () => {
      token = tokenFromRefreshAnswer(await invoke("request", { options: { method: "POST", url: "/refresh", kind: "backend" } }));
      return token;
    },
    onStatus: (status) => statuses.push(status),
    now: () => now,
  });
  await session.attach();
  await session.start();
  equal(await calls(), ["realtime start t1"], "first start");

  await emit("realtime_closed", null);
  let seen = [];
  await until(async () => (seen = seen.concat(await calls())).length >= 1, "a new start after close");
  equal(seen, ["realtime start t1"], "reconnect with the same token");

  await emit("realtime_unauthorized", null);
  seen = [];
  await until(async () => (seen = seen.concat(await calls())).length >= 2, "refresh and start");
  equal(seen, ["request /refresh", "realtime start fresh-1"], "refresh then start");

  now += REFRESH_GRACE_MS - 1;
  await emit("realtime_unauthorized", null);
  await until(() => session.status === "stopped", "giving up");
  await emit("realtime_closed", null);
  await new Promise((resolve) => setTimeout(resolve, 200));
  equal(await calls(), [], "no start after giving up");

  // A new start begins the rule afresh.
  await session.start();
  now += 1;
  await emit("realtime_unauthorized", null);
  seen = [];
  await until(async () => (seen = seen.concat(await calls())).length >= 3, "refresh after a new start");
  equal(seen, ["realtime start fresh-1", "request /refresh", "realtime start fresh-2"], "after a new start");
  await session.stop();
  await session.detach();
  equal(statuses.includes("stopped") && statuses.at(-1) === "off", true, `statuses ${statuses}`);
});

await check("an error nobody catches raises the fatal screen, resize-loop noise does not", async () => {
  const overlay = () => document.getElementById("melvra-fatal-crash-overlay");
  window.dispatchEvent(new ErrorEvent("error", { message: "ResizeObserver loop completed with undelivered notifications." }));
  await new Promise((resolve) => setTimeout(resolve, 100));
  equal(overlay(), null, "overlay after resize-loop noise");
  setTimeout(() => {
    throw new TypeError("the start went wrong");
  });
  await until(() => overlay() !== null, "the fatal screen");
  const text = overlay().textContent;
  if (!text.includes("TypeError: the start went wrong")) throw new Error(`overlay text: ${text}`);
});


await check("the stream proxy's records and the asset scheme's refusals are said in words", () => {
  const cases = [
    [{ status: 502, error: "Upstream error: connect: dns error: Name or service not known: gone.example" }, "The server's name cannot be found"],
    [{ status: 502, error: "Upstream error: connect: Failed to connect to 198.18.0.10 port 81 after 0 ms: Couldn't connect to server" },
     "The server cannot be reached: it refused the connection or is down"],
    [{ status: 502, error: "Upstream error: timeout: Operation timed out after 60000 milliseconds" }, "The server did not answer in time"],
    [{ status: 502, error: "Upstream error: redirect: Access to private or local IP addresses is prohibited" },
     "The server sent the player on to an address it may not fetch"],
    [{ status: 403, error: "Access to private or local IP addresses is prohibited" },
     "The address is on this computer or a private network, where the player does not fetch"],
    [{ status: 400, error: "Invalid URL scheme: only http and https are allowed" }, "Only web addresses (http or https) can be played"],
    [{ status: 404, error: "the server answered 404 Not Found" }, "The server has no such file (404 Not Found)"],
    [{ status: 403, error: "the server answered 403 Forbidden" }, "The server refused access to the file (403 Forbidden)"],
    [{ status: 503, error: "the server answered 503 Service Unavailable" }, "The server failed to send the file (503 Service Unavailable)"],
    [{ status: 502, error: "the server answered 502 Bad Gateway" }, "The server failed to send the file (502 Bad Gateway)"],
    [null, null],
  ];
  for (const [record, words] of cases) equal(describeStreamFailure(record), words, JSON.stringify(record));
  equal(describeMediaError(4, true), "The file cannot be decoded: it is not audio the player can play", "decode, local");
  equal(describeMediaError(2), "The source could not be read to the end", "network");
  equal(describeFileRefusal(403, { folders: ["/h/Downloads", "/h/melvra"] }, "/h/Music/tone.ogg"),
        '/h/Music/tone.ogg is outside the folders Melvra may read (/h/Downloads, /h/melvra): choose it with "Open file" to play it',
        "outside");
  equal(describeFileRefusal(404, {}, "/h/Downloads/x.ogg"), "There is no file at /h/Downloads/x.ogg", "missing");
});

await check("the media session announces a song once it has a length, then follows play, pause, seeks and its end", async () => {
  const sent = [];
  const session = createMediaSession(async (command, args) => {
    sent.push([command.replace("plugin:media|", ""), args]);
    if (command.endsWith("set_playback_status") && args.status === "broken") throw new Error("refused");
  }, true);
  const song = { title: "Night Drive", artist: "The Lanterns", album: "Coastline", cover: "data:image/png;base64,AAAA" };
  const state = (more) => ({ isPlaying: false, duration: 0, currentTime: 0, error: null, ...more });
  await session.update(state({}), null);
  await session.update(state({}), song);
  equal(sent, [], "nothing before the song has a length");
  await session.update(state({ duration: 215.8, isPlaying: true, currentTime: 1.6 }), song);
  await session.update(state({ duration: 215.8, isPlaying: true, currentTime: 2.6 }), song);
  await session.update(state({ duration: 215.8, isPlaying: false }), song);
  await session.seeked(42.7);
  const stream = { title: "live", artist: "radio.example" };
  await session.update(state({ isPlaying: true, duration: Infinity }), stream);
  await session.update(state({}), null);
  equal(sent, [
    ["initialize_session", { request: { appId: "melvra", appName: "Melvra" } }],
    ["set_metadata", { metadata: { title: "Night Drive", artist: "The Lanterns", album: "Coastline", albumArtist: "The Lanterns",
                                   duration: 215, artworkUrl: "data:image/png;base64,AAAA", artworkData: "" } }],
    ["set_playback_info", { info: { status: "playing", position: 1, shuffle: false, repeatMode: "none", playbackRate: 1 } }],
    ["set_playback_status", { status: "paused" }],
    ["set_position", { position: 42 }],
    ["set_metadata", { metadata: { title: "live", artist: "radio.example", album: "", albumArtist: "radio.example",
                                   duration: 0, artworkUrl: "", artworkData: "" } }],
    ["set_playback_info", { info: { status: "playing", position: 0, shuffle: false, repeatMode: "none", playbackRate: 1 } }],
    ["clear_metadata", undefined],
  ], "calls");
});

// The tools panel's markup, as the main page has it.
function toolsPanel() {
  const panel = document.createElement("section");
  panel.innerHTML = `
    <form id="download-form"><input id="download-url"><input id="download-path">
      <button type="submit" id="download-start">Download</button><button type="button" id="download-resume" hidden>Resume</button>
      <progress id="download-progress" max="100" hidden></progress><p id="download-status"></p></form>
    <form id="update-form"><input id="update-url"><input id="update-version">
      <button type="submit" id="update-check">Check</button><button type="button" id="update-install" hidden>Install</button>
      <progress id="update-progress" max="100" hidden></progress><p id="update-status"></p></form>
    <form id="listen-form"><input id="listen-seconds" value="7"><button type="submit" id="listen-start">Listen</button>
      <p id="listen-status"></p></form>`;
  document.body.append(panel);
  return panel;
}

await check("a download shows its bytes as they arrive, says why it failed, and resumes", async () => {
  const panel = toolsPanel();
  const $ = (id) => panel.querySelector(`#${id}`);
  const calls = [];
  let size = 0;
  let attempt = 0;
  let finish;
  await installTools(panel, {
    pollMs: 10,
    sizeOf: async (url) => (url === "https://example.org/song.mp3" ? 1048576 : null),
    invoke: (command, args) => {
      calls.push(command === "plugin:fs|stat" ? `stat ${args.path}` : `${command} ${JSON.stringify(args.action)}`);
      if (command === "plugin:fs|stat") return size > 0 ? Promise.resolve({ size }) : Promise.reject(new Error("No such file"));
      attempt += 1;
      return new Promise((resolve, reject) => { finish = { resolve, reject }; });
    },
    listen,
  });
  $("download-url").value = "https://example.org/song.mp3";
  $("download-path").value = "/home/me/Downloads/song.mp3";
  $("download-form").requestSubmit();
  await until(() => finish, "the download call");
  size = 300 * 1024;
  await until(() => $("download-status").textContent === "Downloading\u2026 300.0 KB of 1.0 MB (29%)", "bytes while it runs");
  equal([$("download-progress").hidden, $("download-progress").value], [false, 29], "the bar shows");
  finish.reject("transfer closed with 724 bytes remaining to read");
  await until(() => $("download-status").dataset.kind === "error", "the failure");
  equal($("download-status").textContent,
        "The download stopped: the connection broke off (transfer closed with 724 bytes remaining to read)", "words");
  equal($("download-resume").hidden, false, "resume offered");
  finish = null;
  $("download-resume").click();
  await until(() => finish, "the resumed call");
  finish.resolve({ path: "/home/me/Downloads/song.mp3", bytes_written: 1048576, resumed: true });
  await until(() => $("download-status").dataset.kind === "info" && $("download-status").textContent.startsWith("Saved"), "success");
  equal($("download-status").textContent, "Saved 1.0 MB to /home/me/Downloads/song.mp3 (resumed)", "done");
  equal([$("download-progress").value, $("download-resume").hidden], [100, true], "bar full, nothing to resume");
  const downloads = calls.filter((call) => call.startsWith("downloads"));
  equal(downloads, Array(2).fill(`downloads ${JSON.stringify({ action: "download", url: "https://example.org/song.mp3",
                                                                     destination_path: "/home/me/Downloads/song.mp3", resume: true })}`),
        "both calls resume");
  equal(calls.includes("stat /home/me/Downloads/song.mp3.part"), true, "the partial file is watched");
  equal(describeDownloadError("Download failed with status 404 Not Found"), "The server answered 404 Not Found", "status");
  panel.remove();
});

await check("an update check follows the updater's progress events and says its failures in words", async () => {
  const panel = toolsPanel();
  const $ = (id) => panel.querySelector(`#${id}`);
  let finish;
  const asked = [];
  await installTools(panel, {
    invoke: (command, args) => {
      asked.push([command, args]);
      return new Promise((resolve, reject) => { finish = { resolve, reject }; });
    },
    listen,
  });
  $("update-url").value = "https://updates.example/pool/melvra-2.4.0.deb";
  $("update-version").value = "2.4.0";
  $("update-form").requestSubmit();
  await until(() => finish, "the updater call");
  await emit("update-download-progress", { downloaded: 1572864, total: 3145728, percent: 50 });
  await until(() => $("update-progress").value === 50, "the bar at 50%");
  equal($("update-status").textContent, "Downloading the update\u2026 1.5 MB of 3.0 MB (50%)", "progress words");
  finish.resolve({ success: true, path: "/home/me/.cache/com.melvra.app/melvra-2.4.0.deb" });
  await until(() => !$("update-install").hidden, "install offered");
  equal(asked[0], ["updater", { url: "https://updates.example/pool/melvra-2.4.0.deb", filename: "melvra-2.4.0.deb",
                                version: "2.4.0", platform: "linux" }], "updater arguments");
  finish = null;
  $("update-form").requestSubmit();
  await until(() => finish, "a second check");
  finish.reject("Сервер вернул: 404 Not Found");
  await until(() => $("update-status").dataset.kind === "error", "the failure");
  equal($("update-status").textContent, "The update server answered 404 Not Found", "words");
  equal(describeUpdateError("Update URL must use HTTPS"), "The update's address must begin with https://", "https");
  equal(describeUpdateError("Ошибка скачивания: body: Couldn't connect to server"),
        "The update could not be downloaded: the server cannot be reached", "download");
  panel.remove();
});

await check("listening shows the signature's length and the recorded time, or why nothing came", async () => {
  const panel = toolsPanel();
  const $ = (id) => panel.querySelector(`#${id}`);
  const answers = [
    Promise.resolve({ signature: `data:audio/vnd.shazam.sig;base64,${btoa("x".repeat(1000))}`, sampleMs: 6980 }),
    Promise.reject("Capture: connect: Connection refused"),
    Promise.resolve(null),
  ];
  const asked = [];
  await installTools(panel, { invoke: (command, args) => { asked.push([command, args]); return answers.shift(); }, listen });
  const outcomes = [];
  for (let i = 0; i < 3; i += 1) {
    $("listen-status").textContent = "";
    $("listen-form").requestSubmit();
    await until(() => $("listen-status").textContent && !$("listen-status").textContent.startsWith("Listening"), "an outcome");
    outcomes.push($("listen-status").textContent);
  }
  equal(asked[0], ["shazam", { durationSecs: 7 }], "the chosen seconds");
  equal(outcomes, ["Signature of 1000 B from 7.0 s of sound", "Nothing could be recorded: connect: Connection refused",
                   "Nothing was recorded"], "outcomes");
  equal(signatureBytes("data:audio/vnd.shazam.sig;base64,AAE="), 2, "padding");
  equal(describeListenError("Sig: too short"), "The recording could not be turned into a signature: too short", "sig");
  panel.remove();
});

await invoke("test_done", results);
