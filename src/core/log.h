// Process-wide logging: a target per module, a filter read from MELVRA_LOG,
// and messages that are formatted only when their level is enabled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace melvra::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

// One "module=level" setting; an empty module is the default level.
struct Directive {
  std::string module;
  Level level;
  bool operator==(const Directive&) const = default;
};

// The parsed filter. A record is decided by the directive whose module is the
// longest text prefix of the record's target, else by the default level.
class Filter {
 public:
  // Comma-separated directives: "level", "module", "module=level".
  // Unknown levels are ignored, as a mistyped setting should not stop start-up.
  static Filter parse(std::string_view text);

  // Sets a directive, replacing one of exactly that module name.
  void set(std::string_view module, Level level);
  // Forces the default level and `melvra_lib` itself off, so that nothing is
  // logged unless a setting names a `melvra::` target or a module below
  // `melvra_lib`.
  void force_application_defaults();

  Level level_for(std::string_view target) const;
  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

enum class Style : std::uint8_t { automatic, always, never };
Style parse_style(std::string_view text);

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Names of the two environment variables read by `init_from_env`.
inline constexpr const char* kFilterVariable = "MELVRA_LOG";
inline constexpr const char* kStyleVariable = "MELVRA_LOG_STYLE";

// Installs the process's logger from the environment. Fails when a logger was
// already installed.
bool init_from_env();
bool init(Filter filter, Style style);

// Replaces the logger unconditionally; for embedding and tests.
void replace(Filter filter, Sink sink);

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
bool enabled_slow(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  // One relaxed load decides the common case (logging off) without a lock.
  if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

// Category tags that begin every message.
namespace tag {
inline constexpr std::string_view audio = "[audio] / ";
inline constexpr std::string_view autolaunch = "[autolaunch] / ";
inline constexpr std::string_view grpc = "[grpc] / ";
inline constexpr std::string_view io = "[io] / ";
inline constexpr std::string_view net = "[net] / ";
inline constexpr std::string_view srv = "[srv] / ";
inline constexpr std::string_view stats = "[stats] / ";
inline constexpr std::string_view sys = "[sys] / ";
inline constexpr std::string_view win = "[win] / ";
inline constexpr std::string_view stream_server = "[stream_server] ";
inline constexpr std::string_view stream_perf = "[stream-perf] ";
inline constexpr std::string_view none = "";
}  // namespace tag

template <typename... Args>
std::string tagged(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  std::string text(tag);
  fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
  return text;
}

}  // namespace melvra::log

// MELVRA_LOG(level, target, tag, "format", args...): the arguments are not
// evaluated or formatted unless the level is enabled for the target.
#define MELVRA_LOG(level_, target_, tag_, ...)                                        \
  do {                                                                                 \
    if (::melvra::log::enabled((level_), (target_)))                                   \
      ::melvra::log::detail::write((level_), (target_),                                \
                                   ::melvra::log::tagged((tag_), __VA_ARGS__));        \
  } while (false)

#define MELVRA_ERROR(target_, tag_, ...) MELVRA_LOG(::melvra::log::Level::error, target_, tag_, __VA_ARGS__)
#define MELVRA_WARN(target_, tag_, ...) MELVRA_LOG(::melvra::log::Level::warn, target_, tag_, __VA_ARGS__)
#define MELVRA_INFO(target_, tag_, ...) MELVRA_LOG(::melvra::log::Level::info, target_, tag_, __VA_ARGS__)
#define MELVRA_DEBUG(target_, tag_, ...) MELVRA_LOG(::melvra::log::Level::debug, target_, tag_, __VA_ARGS__)
