/*
 * Turns request options into signed HTTP requests, tries them on one or two backend URLs and hands
 * back the first answer worth keeping. `open_api_request` prepares what the attempts share
 * (method, body, request id, platform headers), takes the URL order from the fallback memory and
 * builds a freshly signed request for each attempt. It stops at an answer whose body is still
 * unread; `send_api_request` goes on from there and reads the body whole. State that outlives a
 * request is the plan of the last URL, the fallback memory and the clock offset, which attempts
 * both use and correct.
 */
#include "api/pipeline.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "api/error_filter.h"
#include "api/fallback.h"
#include "api/routing.h"
#include "api/server_clock.h"
#include "api/signing.h"
#include "core/codec.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/url/url.h"

namespace melvra::api {

namespace {

constexpr std::string_view kLogTarget = "melvra_lib::api::https";

constexpr std::string_view kInvalidMethod = "invalid HTTP method";
constexpr std::string_view kRequestFailed = "Request failed";
constexpr std::string_view kProtobufType = "application/x-protobuf";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kEventStreamType = "text/event-stream";
constexpr std::string_view kRequestIdHeader = "x-request-id";

bool iequals(std::string_view a, std::string_view b) { return net::header_name_equals(a, b); }

// What a request URL text gives the attempt loop: its parse and, for a URL
// on the backend's domains, the same URL on the other domain with its parse.
// A pure function of the text.
// A candidate parsed, with the two texts each attempt on it sends and signs
// worked out once.
struct AttemptUrl {
  core::url::Url parsed;
  std::string href;  // parsed.href()
  std::string path;  // parsed.pathname()
};

AttemptUrl attempt_url(core::url::Url url) {
  // Both texts are taken before the move below, which leaves `url` without a dependable value.
  std::string href = url.href();
  std::string path = url.pathname();
  return AttemptUrl{.parsed = std::move(url), .href = std::move(href), .path = std::move(path)};
}

struct UrlPlan {
  std::string text;
  // None when `text` does not parse; the two members below then stay empty as well.
  std::optional<AttemptUrl> parsed;
  std::optional<std::string> counterpart;
  std::optional<AttemptUrl> counterpart_parsed;
};

// The plan of the last request URL is kept for the next request to the same
// URL (calls to one endpoint come one after another): working it out parsed
// the URL, and on the backend's domains twice more for its counterpart.
class LastPlan {
 public:
  std::shared_ptr<const UrlPlan> get(const std::string& url) {
    core::MutexLock lock(mutex_);
    // The caller gets shared ownership, so a plan in use survives its replacement by another
    // request.
    if (last_ && last_->text == url) return last_;
    return nullptr;
  }
  void set(std::shared_ptr<const UrlPlan> plan) {
    core::MutexLock lock(mutex_);
    last_ = std::move(plan);
  }

 private:
  core::Mutex mutex_;
  std::shared_ptr<const UrlPlan> last_ MELVRA_GUARDED_BY(mutex_);
};

std::shared_ptr<const UrlPlan> plan_for(const std::string& url) {
  static LastPlan last;
  // The lock is not held while a plan is worked out: two threads may both do the work for one URL,
  // and the later one's plan stays. A text that does not parse is kept too, so its failure is not
  // worked out again either.
  if (auto kept = last.get(url)) return kept;
  auto plan = std::make_shared<UrlPlan>();
  plan->text = url;
  if (auto parsed = core::url::parse(url)) plan->parsed = attempt_url(std::move(*parsed));
  if (plan->parsed) plan->counterpart = api_url_counterpart(url, plan->parsed->parsed);
  if (plan->counterpart)
    if (auto parsed = core::url::parse(*plan->counterpart)) plan->counterpart_parsed = attempt_url(std::move(*parsed));
  std::shared_ptr<const UrlPlan> shared = std::move(plan);
  last.set(shared);
  return shared;
}

// Why a URL text does not parse, in the words URL libraries use.
std::string url_parse_error(std::string_view url) {
  const auto colon = url.find(':');
  const auto slash = url.find('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon))
    return "relative URL without a base";
  return "invalid URL";
}

}  // namespace

std::string api_base_url(const ApiRequestOptions& options) {
  // An absolute URL bypasses the base; "https" passes this test as well.
  if (options.url.starts_with("http")) return options.url;
  std::string url = base_url(options.target());
  // "track/7" and "/track/7" thus give the same URL, and an empty one gives the base with a slash.
  if (!options.url.starts_with('/')) url += '/';
  url += options.url;
  return url;
}

bool is_track_stream_route(std::string_view route) {
  // Query and fragment are cut off first, so "/track/7/stream?x=1" counts. An absolute URL does
  // not, because the path has to open the text.
  const auto end = route.find_first_of("?#");
  const std::string_view path = route.substr(0, end);
  return path.starts_with("/track/") && path.ends_with("/stream");
}

void set_delivery_param(std::string& url, std::string_view value) {
  const auto parsed = core::url::parse(url);
  if (!parsed) return;
  // A delivery the URL already names wins over the one from the routing.
  for (const auto& [name, ignored] : parsed->query_pairs())
    if (name == "delivery") return;

  std::string text = parsed->href();
  std::string fragment;
  if (parsed->fragment()) {
    fragment = "#" + *parsed->fragment();
    // The fragment ends the serialised URL, so cutting its length leaves the text at the end of
    // the query, where the new pair belongs: "/s?q=1#t" becomes "/s?q=1", then
    // "/s?q=1&delivery=auto#t".
    text.resize(text.size() - fragment.size());
  }
  // A URL that ends in a bare "?" needs neither separator.
  if (!parsed->query()) text += '?';
  else if (!parsed->query()->empty()) text += '&';
  text += core::url::form_urlencoded_serialize({{"delivery", std::string(value)}});
  text += fragment;
  if (auto updated = core::url::parse(text)) url = updated->href();
}

void apply_delivery(std::string& url, const std::optional<Routing>& routing,
                    const std::optional<std::string>& platform) {
  if (!routing || !platform) return;
  const auto& proxy = routing->proxy;
  // Both modes obey the platform's own proxy switch. Where that is off or the platform has no
  // entry, "internal" goes on to "auto" below, while "personal" leaves the URL as it is.
  if (proxy.proxy_mode == "internal" || proxy.proxy_mode == "personal") {
    const auto entry = routing->platforms.find(*platform);
    if (entry != routing->platforms.end() && entry->second.use_proxy) {
      set_delivery_param(url, proxy.stream_delivery == "storage" ? "storage" : "proxy");
      return;
    }
  }
  if (proxy.proxy_mode == "internal") set_delivery_param(url, "auto");
}

EncodedBody encode_request_body(const ApiRequestOptions& options) {
  // Raw bytes win when both kinds of body are given.
  if (options.bytes) return {std::string(options.bytes->begin(), options.bytes->end()), std::string(kProtobufType), true};
  // Whether a body is attached depends on its presence, not on its length: after a failed dump the
  // request still carries an empty one.
  EncodedBody out{{}, std::string(kJsonType), options.body.has_value()};
  if (options.body) {
    try {
      out.bytes = options.body->dump();
    } catch (const nlohmann::json::exception&) {
      // A value that cannot be serialised (text that is not UTF-8) goes out empty.
    }
  }
  return out;
}

PlatformHeaders platform_credentials(std::string_view platform, const std::optional<Routing>& routing) {
  PlatformHeaders out{std::string(platform), std::nullopt, std::nullopt};
  if (!routing) return out;
  const auto entry = routing->platforms.find(std::string(platform));
  if (entry == routing->platforms.end()) return out;
  // An empty token or OAuth value counts as absent, so no blank header goes out for it.
  if (entry->second.token && !entry->second.token->empty()) out.token = entry->second.token;
  if (entry->second.oauth && !entry->second.oauth->empty()) out.oauth = entry->second.oauth;
  return out;
}

std::string request_id_for(const ApiRequestOptions& options) {
  // The caller's own id is reused, so the id in the log and in the answer is the one the backend
  // saw. The first match counts.
  if (options.headers)
    for (const auto& [name, value] : *options.headers)
      if (iequals(name, kRequestIdHeader)) return value;
  return core::uuid_v4();
}

std::optional<std::string> normalise_method(std::string_view method) {
  std::string upper(method);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The check keeps blanks and line breaks out of the request line: "get" becomes "GET", "GE T" is
  // refused.
  if (!net::is_token(upper)) return std::nullopt;
  return upper;
}

std::optional<net::Request> build_api_headers(std::string_view candidate, const AttemptInput& input) {
  const auto parsed = core::url::parse(candidate);
  if (!parsed) return std::nullopt;
  return build_api_headers(*parsed, input);
}

namespace {

net::Request attempt_request(const AttemptUrl& candidate, const AttemptInput& input) {
  const std::string_view body_text = input.body != nullptr ? std::string_view(*input.body) : std::string_view();
  const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(body_text.data()), body_text.size());

  net::Request request{.method = std::string(input.method), .url = candidate.href};
  const auto& query = candidate.parsed.query();
  // This assignment replaces the whole header list, so it has to come before the headers added
  // below. The URL signed is the request's own copy, the one that is sent.
  request.headers =
      sign_request(input.method, request.url, candidate.path, query ? std::string_view(*query) : "", body, input.target);
  const auto* extra = input.headers != nullptr && *input.headers ? &**input.headers : nullptr;
  // Content-Type, Accept, three platform headers and the request id at most, then the caller's.
  request.headers.reserve(request.headers.size() + 6 + (extra != nullptr ? extra->size() : 0));

  request.header("Content-Type", std::string(input.content_type));
  const bool own_accept = !input.accept.empty();
  if (own_accept) request.header("Accept", std::string(input.accept));
  // Two levels can be empty: no pointer at all, or a pointer to an optional without a platform.
  if (input.platform != nullptr && *input.platform) {
    const PlatformHeaders& platform = **input.platform;
    request.header("X-Platform", platform.platform);
    if (platform.token) request.header("X-Platform-Token", *platform.token);
    if (platform.oauth) request.header("X-Platform-OAuth", *platform.oauth);
  }
  bool caller_id = false;
  // Looked up beforehand because the caller's headers are added last; with an id among them,
  // adding ours would send two.
  if (extra != nullptr)
    for (const auto& [name, value] : *extra) caller_id = caller_id || iequals(name, kRequestIdHeader);
  if (!caller_id) request.header(std::string(kRequestIdHeader), std::string(input.request_id));
  // The caller's Content-Type gives way to the one that matches the encoded body. Its Accept gives
  // way only where the pipeline sets one, as for event streams.
  if (extra != nullptr)
    for (const auto& [name, value] : *extra)
      if (!iequals(name, "content-type") && !(own_accept && iequals(name, "accept"))) request.header(name, value);
  if (input.attach_body) request.body = body_text;
  return request;
}

}  // namespace

net::Request build_api_headers(const core::url::Url& candidate, const AttemptInput& input) {
  return attempt_request(attempt_url(candidate), input);
}

// `client` and `options` are held by reference across suspensions, so the caller must keep both
// alive until the task has finished.
core::Task<std::expected<ApiAnswer, std::string>> open_api_request(const ApiClient& client,
                                                                   const ApiRequestOptions& options,
                                                                   ApiAnswerUse use) {
  const bool whole_body = use == ApiAnswerUse::whole_body;
  // The streamed path goes over the candidates without a line about it.
  const bool logs = whole_body;
  // The routing only matters to track streams and to requests for a platform:
  // other requests skip copying it.
  const bool stream_route = whole_body && is_track_stream_route(options.url);
  std::optional<Routing> routing;
  // One copy serves both the delivery parameter and the credentials, so the two cannot come from
  // different states of the configuration.
  if (stream_route || options.platform) routing = read_routing_config();

  const auto method = normalise_method(options.method);
  if (!method) co_return std::unexpected(sanitize_error_text(kInvalidMethod));

  std::string url = api_base_url(options);
  if (stream_route) apply_delivery(url, routing, options.platform);

  const EncodedBody body = encode_request_body(options);
  std::string request_id = request_id_for(options);
  std::optional<PlatformHeaders> platform;
  if (options.platform) platform = platform_credentials(*options.platform, routing);

  // Only views and pointers into locals of this coroutine: `method`, `body`, `platform` and
  // `request_id` must stay unmoved and unchanged while attempts may still follow. `request_id` is
  // moved out only in the return that ends the loop.
  const AttemptInput input{.method = *method,
                           .content_type = body.content_type,
                           .body = &body.bytes,
                           .attach_body = body.attach,
                           .target = options.target(),
                           .platform = &platform,
                           .headers = &options.headers,
                           .request_id = request_id,
                           .accept = whole_body ? std::string_view() : kEventStreamType};

  // The URL and its counterpart are parsed once for the candidates and the attempts.
  const std::shared_ptr<const UrlPlan> plan = plan_for(url);
  // The order holds views of `url` and of the plan's counterpart; `plan` keeps the latter alive
  // even when another request replaces the stored plan. A URL that does not parse stands alone
  // here, and the loop reports it before anything is sent.
  const ApiUrlOrder order = plan->parsed ? api_url_order(url, plan->parsed->parsed, plan->counterpart) : ApiUrlOrder{{url, {}}, 1};
  const std::span<const std::string_view> candidates = order.view();
  std::optional<std::string> last_error;

  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const std::string_view candidate = candidates[index];
    const bool has_more = index + 1 < candidates.size();

    // The parse for every use of this attempt: the request, its re-send and the fallback memory.
    const std::optional<AttemptUrl>& parse = candidate == url ? plan->parsed : plan->counterpart_parsed;
    const AttemptUrl* parsed = parse ? &*parse : nullptr;
    if (parsed == nullptr) co_return std::unexpected(sanitize_error_text(url_parse_error(candidate)));
    auto sending = client.send(attempt_request(*parsed, input));
    net::Result<net::Response> outcome = co_await std::move(sending);

    // A refusal is tried again only if its Date header led to a corrected offset, and once per
    // candidate: the second outcome goes straight to the checks below, so a repeated 403 is kept
    // as the answer.
    if (whole_body && outcome && (outcome->status() == 403 || outcome->status() == 444) &&
        update_clock_offset(outcome->header("date"))) {
      MELVRA_WARN(kLogTarget, log::tag::net, "clock skew corrected, retrying {}", core::url::for_log(candidate));
      // The refused answer goes before the new attempt, so its connection is
      // not held while the second one is under way.
      { const net::Result<net::Response> refused = std::move(outcome); }
      // The request is built again rather than reused, because its signature has to be made anew
      // after the correction.
      auto resending = client.send(attempt_request(*parsed, input));
      outcome = co_await std::move(resending);
    }

    if (!outcome) {
      // Library errors can name local paths, so the text is cleaned before it leaves in any form.
      std::string text = sanitize_error_text(outcome.error().text());
      if (has_more && is_retryable_error(outcome.error())) {
        if (logs)
          MELVRA_WARN(kLogTarget, log::tag::net, "request error on {}: {}, trying fallback", core::url::for_log(candidate),
                      sanitize_error_text(outcome.error().text_for_log()));
        // The memory is written before the next attempt, so requests starting meanwhile already
        // see the switch.
        mark_api_fallback(candidate);
        last_error = std::move(text);
        continue;
      }
      if (has_more && logs)
        MELVRA_WARN(kLogTarget, log::tag::net, "fallback skipped for {}: non-retryable request error: {}",
                    core::url::for_log(candidate), sanitize_error_text(outcome.error().text_for_log()));
      co_return std::unexpected(std::move(text));
    }

    const unsigned status = outcome->status();
    // Only these gateway statuses move on to the other domain; a 500 does not. From the last
    // candidate even a 503 is handed to the caller as an ordinary answer.
    if (has_more && (status == 502 || status == 503 || status == 504)) {
      if (logs)
        MELVRA_WARN(kLogTarget, log::tag::net, "request failed with {} on {}, trying fallback", status,
                    core::url::for_log(candidate));
      mark_api_fallback(candidate);
      last_error = fmt::format("Upstream unavailable: {}", status);
      continue;
    }
    if (has_more && status >= 400 && logs)
      MELVRA_WARN(kLogTarget, log::tag::net, "fallback skipped for {}: non-retryable HTTP status {}",
                  core::url::for_log(candidate), status);
    // Any answer that gets here counts for its domain, a 404 as much as a 200.
    record_api_success(parsed->parsed);
    co_return ApiAnswer{.response = std::move(*outcome), .request_id = std::move(request_id)};
  }

  co_return std::unexpected(last_error.value_or(std::string(kRequestFailed)));
}

// `options` is taken by value so that this coroutine's frame owns what `open_api_request` refers
// to. An HTTP error status is a normal result with its body; the error side is for requests
// without an answer or with a body that could not be read.
core::Task<std::expected<ApiResponse, std::string>> send_api_request(const ApiClient& client,
                                                                     ApiRequestOptions options) {
  auto opening = open_api_request(client, options, ApiAnswerUse::whole_body);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  net::Response& kept = opened->response;

  // Kept answers feed the clock offset too, so later requests can profit without being refused
  // first.
  update_clock_offset(kept.header("date"));
  std::optional<std::string> content_type;
  if (const auto header = kept.header("content-type")) content_type = visible_ascii(*header);
  MELVRA_INFO(kLogTarget, log::tag::net, "request to {} [{}] | http: {} | application: {}", core::url::for_log(kept.url()),
              opened->request_id, kept.version(),
              content_class(content_type ? std::optional<std::string_view>(*content_type) : std::nullopt));

  // Status and content type are taken before the body is read, so the result needs nothing more
  // from `kept` afterwards.
  const auto status = static_cast<std::uint16_t>(kept.status());
  auto reading = kept.bytes();
  auto whole = co_await std::move(reading);
  // The candidate loop is over by now: a body that breaks off is reported and not fetched again
  // from the other domain.
  if (!whole) co_return std::unexpected(sanitize_error_text(whole.error().text()));
  co_return ApiResponse{.status = status, .content_type = std::move(content_type), .body = std::move(*whole)};
}

}  // namespace melvra::api
