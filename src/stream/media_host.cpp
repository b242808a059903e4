/*
 * Matches a target's text against known media hosts to choose its Origin and Referer, and lists
 * the addresses for connections opened ahead of use. Both parts take the backend's domains from
 * config::domains. The matching is by substring, so the order of the tests decides when a target
 * holds more than one name.
 */
#include "stream/media_host.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/domains.h"

namespace melvra::stream {

namespace {

// The outside media hosts: what their targets contain, and the site their
// hosts expect requests to come from.
constexpr std::string_view kSoundCloudMedia = "sndcdn.com";
constexpr std::string_view kSoundCloudSite = "https://soundcloud.com/";
constexpr std::string_view kYandexStorage = "storage.yandex.net";
constexpr std::string_view kYandexMain = "yandex.ru";
constexpr std::string_view kYandexMusicSite = "https://music.yandex.ru/";
constexpr std::array<std::string_view, 2> kVkAudioMarkers = {"vkuseraudio", "vk-cdn"};
constexpr std::string_view kVkOrigin = "https://vk.com";
constexpr std::string_view kVkSite = "https://vk.com/";
constexpr std::string_view kTidal = "tidal.com";
constexpr std::string_view kTidalOrigin = "https://listen.tidal.com";
constexpr std::string_view kTidalSite = "https://listen.tidal.com/";
constexpr std::string_view kSoundCloudWarmUp = "https://cf-media.sndcdn.com/robots.txt";
constexpr std::string_view kYandexWarmUp = "https://storage.mds.yandex.net/robots.txt";
// The backend's stream relay; its media host comes from the build's labels.
constexpr std::string_view kBackendProxyLabel = "proxy";

}  // namespace

MediaHeaders media_host_headers(std::string_view target) {
  const auto has = [target](std::string_view part) { return target.find(part) != std::string_view::npos; };
  // Tested first, so a backend address that carries an outside host in its query, such as
  // "?u=sndcdn.com", still gets no headers.
  if (has(config::domains::primary_domain()) || has(config::domains::fallback_domain())) return {};
  // Referer alone; the Origin stays unset, as for the next host. The views point at constants and
  // outlive the call.
  if (has(kSoundCloudMedia)) return {std::nullopt, kSoundCloudSite};
  if (has(kYandexStorage) || has(kYandexMain)) return {std::nullopt, kYandexMusicSite};
  if (std::ranges::any_of(kVkAudioMarkers, has)) return {kVkOrigin, kVkSite};
  if (has(kTidal)) return {kTidalOrigin, kTidalSite};
  return {};
}

std::array<std::string, 4> media_warm_up_targets() {
  const std::string_view domain = config::domains::primary_domain();
  // The fallback domain gets no warm-up; only the primary one is asked for here.
  return {
      std::string(kSoundCloudWarmUp),
      std::string(kYandexWarmUp),
      fmt::format("https://{}/health", config::domains::host_under(kBackendProxyLabel, domain)),
      fmt::format("https://{}/health", config::domains::media_host(domain)),
  };
}

}  // namespace melvra::stream
