// The scheme servers: the app's pages, the asset scope's files, the IPC
// bridge of the pages and the schemes the app registered, all answered
// through WebKit's URI scheme requests.
#include <array>

#include <fmt/format.h>

#include "core/log.h"
#include "core/url/url.h"
#include "framework/api/errors.h"
#include "framework/gtk/gtk_engine.h"
#include "framework/gtk/gtk_webview.h"

namespace melvra::fw::gtk {

namespace {

// Copies the headers into the framework's own list; a name sent several times gives several
// entries. Null headers give an empty list.
Headers read_headers(SoupMessageHeaders* headers) {
  Headers out;
  if (headers == nullptr) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(name, value);
      },
      &out);
  return out;
}

// Reads the whole body into memory with blocking reads of up to 64 KiB. A request without a body
// gives empty bytes, and after a read error the bytes received so far are returned.
Bytes read_body(WebKitURISchemeRequest* request) {
  Bytes body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    GError* error = nullptr;
    const gssize got = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, &error);
    // Zero is the end of the stream and negative is a failure; only the failure sets an error,
    // which must be freed here.
    if (got <= 0) {
      if (error != nullptr) {
        MELVRA_WARN(kLogTarget, log::tag::win, "reading a request body failed: {}", error->message);
        g_error_free(error);
      }
      break;
    }
    body.insert(body.end(), chunk.begin(), chunk.begin() + got);
  }
  // The getter hands over a reference to the stream, so it is dropped here.
  g_object_unref(stream);
  return body;
}

// Header names compare without regard to case and the first match wins. The result points into the
// given list, so that list must outlive it and stay unchanged.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // Equal lengths are checked first because the comparison takes no end for the second range and
    // would run past a shorter name.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &value;
    }
  }
  return nullptr;
}

// Answers a scheme request. Once a custom header is set, WebKit takes the
// content type only from the header set, so it is added there by hand.
void finish_request(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  // The bytes are copied and kept alive by the stream, so WebKit can go on reading after the
  // response object is gone.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  g_object_unref(stream);
  // A status outside 100 to 599 is replaced: 0 or 700 goes out as 500, while 204 stays as it is.
  const int status = response.status >= 100 && response.status <= 599 ? response.status : 500;
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (const std::string* type = find_header(response.headers, "content-type")) {
    webkit_uri_scheme_response_set_content_type(answer, type->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
}

// With `cors` set, a page at the app's origin may read the answer although it comes from another
// scheme. Plain refusals and the app's own pages go without it.
SchemeResponse text_response(int status, std::string_view type, std::string_view text, bool cors) {
  SchemeResponse response{status, {{"Content-Type", std::string(type)}}, Bytes(text.begin(), text.end())};
  if (cors) {
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    response.headers.emplace_back("Access-Control-Expose-Headers", "Content-Type, Content-Length");
  }
  return response;
}

// Compact JSON. Invalid UTF-8 in a string is replaced rather than thrown on, so an odd file name
// or error text still produces an answer.
SchemeResponse json_response(int status, const Json& value) {
  return text_response(status, "application/json", value.dump(-1, ' ', false, Json::error_handler_t::replace), true);
}


}  // namespace

void GtkBackend::Impl::ensure_context() {
  // Later calls keep the existing context, so changes to the options or switches after the first
  // one have no effect.
  if (context != nullptr) return;
  WebKitWebsiteDataManager* data = nullptr;
  if (!options.data_directory.empty() || !options.cache_directory.empty()) {
    // These strings must be named locals, since the pointers passed below refer to their storage.
    // An empty directory is passed as null, which leaves the choice to WebKit.
    const std::string data_dir = options.data_directory.string();
    const std::string cache_dir = options.cache_directory.string();
    data = webkit_website_data_manager_new("base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                                           "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  // Set on the data manager before the context is made from it, so the first load already goes
  // through the proxy.
  if (process_switches.proxy) {
    // As the Chromium switch does, loopback addresses go direct: the stream
    // server lives there.
    const char* ignore[] = {"localhost", "127.0.0.1", "::1", nullptr};
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(process_switches.proxy->c_str(), ignore);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager.
  g_object_unref(data);
  // One document per window, its files served from memory by the app: the
  // engine need not keep decoded resources around for other pages.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // A certificate is accepted for its named host only. One that cannot be parsed is logged and
  // skipped, and the rest are still applied.
  for (const auto& [name, pem] : options.allowed_certificates) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
    if (certificate == nullptr) {
      MELVRA_WARN(kLogTarget, log::tag::win, "certificate for {} not usable: {}", name,
                  error != nullptr ? error->message : "");
      if (error != nullptr) g_error_free(error);
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, name.c_str());
    g_object_unref(certificate);
  }

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The three built-in schemes come first, and a host scheme that repeats a listed name is
  // dropped. Given two host schemes "a" and "a", "a" is registered once.
  std::vector<std::string> schemes{std::string(kAppScheme), std::string(kIpcScheme), std::string(kAssetScheme)};
  if (host != nullptr) {
    for (auto& name : host->uri_schemes()) {
      if (std::ranges::find(schemes, name) == schemes.end()) schemes.push_back(std::move(name));
    }
  }
  for (const auto& scheme : schemes) {
    // Secure and CORS-enabled, never local: a local scheme breaks same-origin
    // module scripts, and a secure one makes the page a secure context.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // WebKit owns the binding and frees it through the callback. The weak pointer keeps the
    // context from holding the back end alive, and it requires that this object is already owned
    // by a shared pointer.
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), &Impl::on_scheme, new SchemeBinding{weak_from_this(), scheme},
        [](gpointer binding) { delete static_cast<SchemeBinding*>(binding); });
  }
}

// Entry point for the registered schemes. The binding tells which scheme was asked for; a name
// that is not built in goes to the host.
void GtkBackend::Impl::on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* binding = static_cast<const SchemeBinding*>(data);
  // The lock keeps the back end alive until the server function returns, even if the host drops it
  // meanwhile.
  auto self = binding->impl.lock();
  if (!self || self->ended) return finish_ended(request);
  if (binding->scheme == kAppScheme) return self->serve_app(request);
  if (binding->scheme == kIpcScheme) return self->serve_ipc(request);
  if (binding->scheme == kAssetScheme) return self->serve_asset(request);
  self->serve_host_scheme(binding->scheme, request);
}

// Static because it must also work when the back end no longer exists. WebKit does not take the
// error over, so it is freed here.
void GtkBackend::Impl::finish_ended(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, std::string(kAppEnded).c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Takes a reference so the request survives the scheme callback. It stays in the table until
// `complete` is called with the returned id. Ids count up from 1, so a late answer cannot hit a
// newer request.
std::uint64_t GtkBackend::Impl::hold(WebKitURISchemeRequest* request) {
  const std::uint64_t id = next_request++;
  pending.emplace(id, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  return id;
}

// Must run on the main thread, as the table has no lock. An unknown id is ignored, which makes a
// second answer to the same request harmless.
void GtkBackend::Impl::complete(std::uint64_t id, SchemeResponse response) {
  const auto found = pending.find(id);
  if (found == pending.end()) return;
  WebKitURISchemeRequest* request = found->second;
  pending.erase(found);
  finish_request(request, response);
  // Drops the reference taken by `hold`.
  g_object_unref(request);
}

// The returned function may be copied and called from any thread. On the main thread it answers at
// once; elsewhere it posts a job that the loop runs. If the back end is gone or the loop has
// ended, the answer is dropped.
std::function<void(SchemeResponse)> GtkBackend::Impl::completer(std::uint64_t id) {
  std::weak_ptr<Impl> weak = weak_from_this();
  return [weak, id](SchemeResponse response) {
    auto self = weak.lock();
    if (!self) return;
    if (self->main_thread.load() == std::this_thread::get_id()) {
      self->complete(id, std::move(response));
      return;
    }
    (void)self->post([weak, id, response = std::move(response)]() mutable {
      // Locked again when the job runs. A strong pointer captured in the job would sit in the back
      // end's own queue and keep it alive.
      if (auto owner = weak.lock()) owner->complete(id, std::move(response));
    });
  };
}

void GtkBackend::Impl::serve_app(WebKitURISchemeRequest* request) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // A missing or empty path is looked up as "/".
  const std::string path = raw_path != nullptr && *raw_path != '\0' ? raw_path : "/";
  std::optional<AppAsset> asset;
  // Without an asset provider the lookup stays empty and gives the same 404 as an unknown path.
  if (options.assets) asset = options.assets(path);
  if (!asset) {
    finish_request(request, text_response(404, "text/plain", "not found", false));
    return;
  }
  SchemeResponse response{200, {{"Content-Type", asset->content_type}}, std::move(asset->bytes)};
  finish_request(request, response);
}

void GtkBackend::Impl::serve_asset(WebKitURISchemeRequest* request) {
  // Files are served only to one of the back end's web views, and only while it shows an app page.
  GtkWebviewImpl* view = find_webview(webkit_uri_scheme_request_get_web_view(request));
  if (view == nullptr || !view->is_app_page()) {
    finish_request(request, text_response(403, "text/plain", "Forbidden", false));
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const AssetScope* scope = host != nullptr ? host->asset_scope() : nullptr;
  // Having no scope is turned into the same kind of refusal as a denied path, so both take the
  // branch below.
  auto file = scope != nullptr ? scope->resolve(raw_path != nullptr ? raw_path : "")
                               : std::unexpected(AssetRefusal{403, "no asset scope"});
  if (!file) {
    MELVRA_INFO(kLogTarget, log::tag::io, "asset request refused ({}): {}", file.error().status, file.error().reason);
    // The page learns which it was: a file outside the folders it may read
    // (and which those are), or no file where it may read.
    Json answer{{"status", file.error().status}, {"error", file.error().reason}};
    if (file.error().status == 403 && scope != nullptr) {
      Json folders = Json::array();
      for (const auto& folder : scope->folders()) folders.push_back(folder.string());
      answer["folders"] = std::move(folders);
    }
    finish_request(request, json_response(file.error().status, answer));
    return;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  // Reads the whole file on the main thread before answering.
  if (g_file_get_contents(file->c_str(), &contents, &length, &error) == FALSE) {
    // Worked out before the error text is taken, because that call frees the error. Permission
    // denied gives 403; other failures, such as a file deleted since it was resolved, give 404.
    const int status = error != nullptr && error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_ACCES ? 403 : 404;
    finish_request(request, json_response(status, Json{{"status", status}, {"error", error_text(error, "unreadable")}}));
    return;
  }
  SchemeResponse response = text_response(200, file_content_type(*file), {}, true);
  // Assigned by length after the headers are built, so binary content with zero bytes arrives
  // whole.
  response.body.assign(reinterpret_cast<const std::uint8_t*>(contents), reinterpret_cast<const std::uint8_t*>(contents) + length);
  g_free(contents);
  finish_request(request, response);
}

void GtkBackend::Impl::serve_ipc(WebKitURISchemeRequest* request) {
  // The handler runs even when CORS would hide the answer from the page, so
  // who asks is checked before anything is done: one of our web views with
  // IPC, showing one of the app's pages, and the app's origin on the request.
  GtkWebviewImpl* view = find_webview(webkit_uri_scheme_request_get_web_view(request));
  // Kept as a local because the origin and content type pointers below refer into it.
  const Headers headers = read_headers(webkit_uri_scheme_request_get_http_headers(request));
  const std::string* origin = find_header(headers, "origin");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (view == nullptr || !view->ipc() || !view->is_app_page() || origin == nullptr || *origin != kAppOrigin ||
      method == nullptr || std::string_view(method) != "POST") {
    MELVRA_WARN(kLogTarget, log::tag::win, "IPC request refused from {}",
                view != nullptr ? core::url::for_log(view->url()) : std::string("an unknown web view"));
    finish_request(request, text_response(403, "text/plain", "Forbidden", false));
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // Leading slashes are removed, so "/host/emit" and "//host/emit" both become "host/emit". The
  // view points into the request's own string.
  std::string_view path = raw_path != nullptr ? raw_path : "";
  while (path.starts_with('/')) path.remove_prefix(1);
  // Read only after the caller has passed the check, so a refused request costs no body read.
  Bytes body = read_body(request);

  // Two paths are messages to the framework itself and are answered right here; the others are
  // treated as command names.
  if (path == "host/emit" || path == "host/close-channel") {
    // Parsing without exceptions gives a discarded value on bad input. That is not an object, so
    // broken JSON and a bare number or array get the same 400.
    const Json message = Json::parse(body.begin(), body.end(), nullptr, false);
    if (!message.is_object()) {
      finish_request(request, json_response(400, "invalid message"));
      return;
    }
    if (path == "host/emit") {
      if (!message.contains("event") || !message["event"].is_string()) {
        finish_request(request, json_response(400, "invalid event name"));
        return;
      }
      // Answered before the event is delivered, so the page does not wait for whatever the
      // listeners do.
      finish_request(request, json_response(200, nullptr));
      host->on_page_event(Event{message["event"].get<std::string>(), message.value("payload", Json()), "*"});
      return;
    }
    // A missing channel becomes null. Null, a negative number or a string closes nothing, yet the
    // page still gets 200.
    const Json& channel = message.contains("channel") ? message["channel"] : Json();
    if (channel.is_number_unsigned()) {
      view->untrack_channel(channel.get<std::uint64_t>());
      host->on_channel_closed(channel.get<std::uint64_t>());
    }
    finish_request(request, json_response(200, nullptr));
    return;
  }

  Invoke invoke;
  // Decoded only now, after the comparison with the fixed paths: "a%3Ab" becomes the command
  // "a:b".
  invoke.command = core::url::percent_decode(path);
  const std::string* type = find_header(headers, "content-type");
  // A prefix test, so a content type followed by parameters still counts as raw bytes, which are
  // passed on unparsed.
  if (type != nullptr && type->starts_with("application/octet-stream")) {
    invoke.body = std::move(body);
  } else if (body.empty()) {
    // A call without a body gets an empty object, so commands that read arguments by name need no
    // special case.
    invoke.body = Json::object();
  } else {
    Json args = Json::parse(body.begin(), body.end(), nullptr, false);
    // Only malformed JSON is refused here; a valid array or scalar is passed on as it is.
    if (args.is_discarded()) {
      finish_request(request, json_response(400, fmt::format("invalid JSON arguments for {}", invoke.command)));
      return;
    }
    invoke.body = std::move(args);
  }
  // The labels come from the native view, not from the page's message, so a page cannot name
  // another window as the caller.
  invoke.window = view->window_label();
  invoke.webview = view->label();
  invoke.origin = Origin::app();
  // The request is held before the host sees the call, so the command may answer inside
  // `on_invoke` or much later from a worker thread.
  auto respond = completer(hold(request));
  // Both callbacks share one id, so the first answer wins. A failed result becomes status 400 with
  // the error as its JSON body; the text form is sent unchanged and must already be JSON.
  invoke.resolver = Resolver(
      [respond](Result<Json> result) {
        respond(result ? json_response(200, *result) : json_response(400, Json(result.error())));
      },
      [respond](std::string text) { respond(text_response(200, "application/json", text, true)); });
  host->on_invoke(std::move(invoke));
}

// Passes a request for a host scheme on, together with who is asking. Nothing is refused at this
// point.
void GtkBackend::Impl::serve_host_scheme(const std::string& scheme, WebKitURISchemeRequest* request) {
  GtkWebviewImpl* view = find_webview(webkit_uri_scheme_request_get_web_view(request));
  SchemeRequest forwarded;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  forwarded.method = method != nullptr ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  forwarded.url = uri != nullptr ? uri : "";
  forwarded.headers = read_headers(webkit_uri_scheme_request_get_http_headers(request));
  forwarded.body = read_body(request);
  // For a known view the origin is derived from the page it shows, not from a header. Otherwise
  // the Origin header is used, or an empty string without one, and the result counts as remote
  // even if it names the app.
  if (view != nullptr) {
    forwarded.webview = view->label();
    forwarded.origin = view->is_app_page() ? Origin::app() : Origin::remote(view->url());
  } else {
    const std::string* origin = find_header(forwarded.headers, "origin");
    forwarded.origin = Origin::remote(origin != nullptr ? *origin : std::string());
  }
  // Held as for IPC calls, so the host may answer from another thread after this function has
  // returned.
  auto respond = completer(hold(request));
  host->on_scheme_request(scheme, std::move(forwarded), SchemeResponder(std::move(respond)));
}

}  // namespace melvra::fw::gtk
