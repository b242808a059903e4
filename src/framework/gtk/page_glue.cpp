/*
 * Builds the JavaScript that links app pages to the host, and answers small questions for the web
 * back end: which URL to load, what the browser switches ask for, whether a GPU exists and which
 * media type a file has. The page script defines a frozen host object; event_script and
 * channel_script then produce short scripts that call its `_event` and `_channel` members, so they
 * have an effect only in a document where the page script has already run. Values enter script
 * text through js_literal. No state is kept between calls, and only gpu_present reads the file
 * system.
 */
#include "framework/gtk/page_glue.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/codec.h"
#include "core/url/url.h"

namespace melvra::fw::gtk {

namespace {

// The page API. Invokes, emits and channel closes are POSTs to the IPC
// scheme: "<command>" (percent-encoded, so it never holds a "/") for an
// invoke, "host/<operation>" for the API's own operations. The engine calls
// back through the non-enumerable `_event` and `_channel` members.
constexpr std::string_view kPageApi = R"js((function () {
  "use strict";
  if (window.location.origin !== "melvra-app://localhost" || "__MELVRA_HOST__" in window) return;
  var IPC = "melvra-ipc://localhost/";
  var listeners = new Map();
  var channels = new Map();
  var nextListener = 1;

  function post(path, body, type) {
    return fetch(IPC + path, { method: "POST", body: body, headers: { "Content-Type": type } })
      .then(function (response) {
        return response.text().then(function (text) {
          var value = text.length ? JSON.parse(text) : null;
          if (!response.ok) throw value;
          return value;
        });
      });
  }

  function channelId() {
    var words = new Uint32Array(2);
    var id = 0;
    while (id === 0 || channels.has(id)) {
      crypto.getRandomValues(words);
      id = (words[0] & 0x1fffff) * 4294967296 + words[1];
    }
    return id;
  }

  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError("Channel must be created with new");
    Object.defineProperty(this, "id", { value: channelId(), enumerable: true });
    this.onmessage = typeof onmessage === "function" ? onmessage : function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return { channel: this.id }; };
  Channel.prototype.close = function () {
    if (!channels.delete(this.id)) return Promise.resolve(null);
    return post("host/close-channel", JSON.stringify({ channel: this.id }), "application/json");
  };

  function invoke(cmd, args) {
    var path = encodeURIComponent(String(cmd));
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return post(path, args, "application/octet-stream");
    }
    return post(path, JSON.stringify(args === undefined ? {} : args), "application/json");
  }

  function listen(event, handler) {
    var name = String(event);
    var id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return function unlisten() {
      var set = listeners.get(name);
      if (set) set.delete(id);
    };
  }

  function emit(event, payload) {
    var body = JSON.stringify({ event: String(event), payload: payload === undefined ? null : payload });
    return post("host/emit", body, "application/json");
  }

  function deliverEvent(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set.values()).forEach(function (handler) {
      try {
        handler({ event: name, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  function decodeBytes(text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function deliverMessage(id, kind, data) {
    var channel = channels.get(id);
    if (!channel) {
      // A channel of an earlier document of this view: tell the host it is gone.
      post("host/close-channel", JSON.stringify({ channel: id }), "application/json").catch(function () {});
      return;
    }
    var message = kind === "bytes" ? decodeBytes(data) : data;
    try {
      channel.onmessage(message);
    } catch (error) {
      console.error(error);
    }
  }

  var host = {};
  Object.defineProperties(host, {
    invoke: { value: invoke, enumerable: true },
    listen: { value: listen, enumerable: true },
    emit: { value: emit, enumerable: true },
    Channel: { value: Channel, enumerable: true },
    _event: { value: deliverEvent },
    _channel: { value: deliverMessage },
  });
  Object.freeze(host);
  Object.defineProperty(window, "__MELVRA_HOST__", { value: host, enumerable: false, configurable: false, writable: false });
})();
)js";

// JSON as a JavaScript literal: ASCII only, so that no byte of the value can
// end the script, and invalid UTF-8 replaced rather than thrown on.
template <typename AnyJson>
std::string js_literal(const AnyJson& value) {
  return value.dump(-1, ' ', true, AnyJson::error_handler_t::replace);
}

// Opens a function that it leaves unclosed, so whoever uses it must append the call and the
// closing "})();". It is passed to fmt as an argument, not as part of the format string, so its
// own braces need no doubling.
constexpr std::string_view kDeliveryPrologue =
    "(function(){if(window.location.origin!==\"melvra-app://localhost\")return;"
    "var h=window.__MELVRA_HOST__;if(!h)return;";

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for bytes above 0x7F.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool is_app_url(std::string_view url) { return url.starts_with(kAppUrlPrefix); }

std::string page_url(std::string_view declared) {
  // A scheme is a letter followed by letters, digits, "+", "-" or "." and a ":".
  const auto colon = declared.find(':');
  // The text before the first colon must look like a scheme from start to end. "about:blank"
  // passes and is kept, while "notes/a:b" fails at the "/" and becomes a page of the app.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(declared[0])) != 0 &&
      std::all_of(declared.begin(), declared.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
      })) {
    return std::string(declared);
  }
  while (declared.starts_with('/')) declared.remove_prefix(1);
  return std::string(kAppUrlPrefix) + std::string(declared);
}

std::string_view page_api_script() { return kPageApi; }

namespace {
// `payload_literal` is pasted in as it is, so it must already be a JavaScript literal from
// js_literal. The name "tick" with the payload {"n":1} ends the script with
// h._event("tick",{"n":1});})(); where the doubled brace in the format stands for one.
std::string event_script_of(std::string_view name, const std::string& payload_literal) {
  return fmt::format("{}h._event({},{});}})();", kDeliveryPrologue, js_literal(Json(std::string(name))), payload_literal);
}
}  // namespace

std::string event_script(std::string_view name, const Json& payload) { return event_script_of(name, js_literal(payload)); }

std::string event_script(std::string_view name, const OrderedJson& record) {
  return event_script_of(name, js_literal(record));
}

// The id is written as a plain decimal number. The page draws its ids from 21 high and 32 low
// bits, so they stay below 2^53 and a JavaScript number holds them exactly; a larger id could be
// rounded and miss its channel.
std::string channel_script(std::uint64_t id, const ChannelMessage& message) {
  std::string kind;
  std::string data;
  if (const auto* text = std::get_if<std::string>(&message)) {
    kind = "text";
    data = js_literal(Json(*text));
  } else if (const auto* json = std::get_if<Json>(&message)) {
    kind = "json";
    data = js_literal(*json);
  } else {
    kind = "bytes";
    // Script text cannot carry raw bytes, so they travel as a base64 string. The kind "bytes" is
    // what makes the page decode it; under another kind the handler would receive the base64 text
    // itself.
    data = js_literal(Json(core::base64_encode(std::span<const std::uint8_t>(std::get<Bytes>(message)))));
  }
  return fmt::format("{}h._channel({},\"{}\",{});}})();", kDeliveryPrologue, id, kind, data);
}

// Splits at whitespace and applies the switches from left to right. Quotes have no special meaning
// here, so a value cannot contain a space.
BrowserSwitches parse_browser_switches(std::string_view args) {
  BrowserSwitches switches;
  std::size_t at = 0;
  while (at < args.size()) {
    while (at < args.size() && std::isspace(static_cast<unsigned char>(args[at])) != 0) ++at;
    std::size_t end = at;
    while (end < args.size() && std::isspace(static_cast<unsigned char>(args[end])) == 0) ++end;
    const std::string_view token = args.substr(at, end - at);
    at = end;
    // Also skips the empty token that trailing whitespace leaves at the end of the text.
    if (!token.starts_with("--")) continue;
    const auto equals = token.find('=');
    // The token starts with "--", so `equals` is at least 2 and the subtraction cannot wrap. In
    // "--proxy-server=host:8080" it is 14, which gives a name of 12 characters and the value
    // "host:8080".
    const std::string_view name = token.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : token.substr(equals + 1);
    if (name == "autoplay-policy") {
      // Another value sets this back to false, so the last policy given decides.
      switches.autoplay_without_gesture = value == "no-user-gesture-required";
    } else if (name == "disable-gpu") {
      switches.hardware_acceleration = false;
    } else if (name == "ignore-gpu-blocklist" || name == "enable-gpu-rasterization") {
      // An unset optional compares unequal to false, so it becomes true here. Once "--disable-gpu"
      // has set false it stays, whichever order the switches come in.
      if (switches.hardware_acceleration != false) switches.hardware_acceleration = true;
    } else if (name == "proxy-server") {
      if (value.empty()) {
        switches.proxy.reset();
      } else {
        switches.proxy = value.find("://") == std::string_view::npos ? fmt::format("http://{}", value) : std::string(value);
      }
    } else if (name == "no-proxy-server") {
      switches.proxy.reset();
    }
  }
  return switches;
}

bool gpu_present(const std::filesystem::path& dri_folder, std::optional<std::string_view> always_software) {
  // An empty value, "0" and "false" count as not set. The comparison is exact, so other spellings,
  // "False" among them, mean software drawing.
  if (always_software && !always_software->empty() && *always_software != "0" && *always_software != "false") {
    return false;
  }
  std::error_code error;
  // Both the constructor and increment report through `error` instead of throwing, which a
  // range-based for would not do when stepping. A missing or unreadable folder therefore just
  // means no GPU.
  for (std::filesystem::directory_iterator entry(dri_folder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.starts_with("renderD") || name.starts_with("card")) return true;
  }
  return false;
}

std::optional<bool> hardware_acceleration_for(std::optional<bool> asked, bool gpu) {
  // Overrides even an explicit request for acceleration. With a GPU, an unset `asked` is passed on
  // unset, so the caller can tell "no wish" from "off".
  if (!gpu) return false;
  return asked;
}

std::string_view file_content_type(const std::filesystem::path& path) {
  // The keys are lower case with their dot, to match what `extension` holds below. The returned
  // views point at string literals, so they stay valid after the call.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {".mp3", "audio/mpeg"},     {".m4a", "audio/mp4"},        {".aac", "audio/aac"},
      {".flac", "audio/flac"},    {".ogg", "audio/ogg"},        {".opus", "audio/ogg"},
      {".wav", "audio/wav"},      {".weba", "audio/webm"},      {".webm", "video/webm"},
      {".mp4", "video/mp4"},      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".png", "image/png"},      {".webp", "image/webp"},      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},  {".ico", "image/x-icon"},     {".json", "application/json"},
      {".txt", "text/plain"},     {".html", "text/html"},       {".css", "text/css"},
      {".js", "text/javascript"}, {".mjs", "text/javascript"},  {".lrc", "text/plain"},
  }};
  // Takes the last extension alone: "SONG.MP3" gives ".mp3", but "a.tar.gz" gives ".gz", which is
  // not in the table and falls through to the generic type.
  const std::string extension = lower(path.extension().string());
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace melvra::fw::gtk
