// Checks of the reference front end's rules, run in a real web view against
// a scripted native side (see web_checks_test.cpp). Each check reports its
// outcome; the native side fails the test for any that did not pass.
//
// The native side records the calls it gets; `test_calls` answers them and
// clears the record. The first `configure_runtime` is answered only after a
// pause, to show that a second call waits for it.
import {emit, invoke, listen} from '/assets/host.js';
import {createRepeatFilter, createStreamPort, MEDIA_BUTTON_REPEAT_MS} from '/assets/player.js';
import {RealtimeSession, REFRESH_GRACE_MS, tokenFromRefreshAnswer} from '/assets/realtime.js';
import {createConfigurator, defaultSettings, normalizeSettings} from '/assets/settings.js';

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

await invoke("test_done", results);
