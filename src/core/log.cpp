/*
 * Decides which log records pass and hands them to one process-wide sink. Filter text becomes a
 * list of directives, and `replace` stores that filter with a sink and publishes its highest level
 * in an atomic. A record is tested first against that atomic, then under a shared lock against the
 * filter, and is formatted and written only when both agree. The filter, sink and installed flag
 * share one reader-writer lock. Until a logger is put in place the atomic stays at off, so nothing
 * is logged.
 */
#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <fmt/chrono.h>

namespace melvra::log {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because std::tolower is undefined for negative values, which a plain
  // char can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Answers a view into the caller's text, so it lives only as long as that text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct Logger {
  std::shared_mutex mutex;
  // The filter starts with everything off, in line with the empty sink.
  Filter filter = [] {
    Filter f;
    f.force_application_defaults();
    return f;
  }();
  Sink sink;
  bool installed = false;
};

// A function-local static is built on first use, under the language's own guard, so logging also
// works while other statics are still being set up.
Logger& logger() {
  static Logger instance;
  return instance;
}

Sink stderr_sink(Style style) {
  // The terminal test is made once, when the sink is created, and the answer is kept in the
  // lambda.
  const bool colour = style == Style::always || (style == Style::automatic && ::isatty(STDERR_FILENO) == 1);
  return [colour](Level level, std::string_view target, std::string_view message) {
    // Static inside the lambda, so every sink made here shares it, even when one replaces another.
    static std::mutex write_mutex;
    // Cut to whole seconds so that the printed time has no fraction.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string_view colour_on;
    if (colour) {
      switch (level) {
        case Level::error: colour_on = "\x1b[31m"; break;
        case Level::warn: colour_on = "\x1b[33m"; break;
        case Level::info: colour_on = "\x1b[32m"; break;
        case Level::debug: colour_on = "\x1b[34m"; break;
        default: colour_on = "\x1b[36m"; break;
      }
    }
    std::string line = fmt::format("[{:%Y-%m-%dT%H:%M:%SZ} {}{:<5}{} {}] {}\n", now, colour_on, level_name(level),
                                   colour ? "\x1b[0m" : "", target, message);
    // The line is complete before the lock is taken: only the write and flush are serialised,
    // which keeps lines of different threads from mixing.
    std::lock_guard lock(write_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  const std::string name = lower(trim(text));
  if (name == "off") return Level::off;
  if (name == "error") return Level::error;
  if (name == "warn") return Level::warn;
  if (name == "info") return Level::info;
  if (name == "debug") return Level::debug;
  if (name == "trace") return Level::trace;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::off: return "OFF";
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?";
}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  // A "/pattern" suffix filters messages in some loggers; it is not supported
  // here and is dropped.
  if (const auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  // Takes one comma-separated part per turn. "net=debug, ,info/x" has lost "/x" by now: net gets
  // debug, the blank part is skipped and info becomes the default level.
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    // An empty name before '=' sets the default level, so "=warn" means the same as "warn".
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      const auto module = trim(part.substr(0, eq));
      if (const auto level = parse_level(part.substr(eq + 1))) filter.set(module, *level);
      continue;
    }
    if (const auto level = parse_level(part)) {
      filter.set("", *level);
    } else {
      filter.set(part, Level::trace);  // a bare module name switches everything on for it
    }
  }
  return filter;
}

// Keeps each module name unique in the list, so `level_for` never meets two prefixes of equal
// length.
void Filter::set(std::string_view module, Level level) {
  for (auto& directive : directives_) {
    if (directive.module == module) {
      directive.level = level;
      return;
    }
  }
  directives_.push_back({std::string(module), level});
}

void Filter::force_application_defaults() {
  set("", Level::off);
  set("melvra_lib", Level::off);
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // The default directive is left out here: an empty module is a prefix of every target. With
    // melvra_lib at off and melvra_lib::core at debug, melvra_lib::core::module gets debug.
    if (directive.module.empty() || !target.starts_with(directive.module)) continue;
    if (best == nullptr || directive.module.size() > best->module.size()) best = &directive;
  }
  if (best != nullptr) return best->level;
  for (const auto& directive : directives_) {
    if (directive.module.empty()) return directive.level;
  }
  // Without a default directive, errors still pass.
  return Level::error;
}

// An upper bound for `level_for` over all targets, so the quick check never turns away a record
// the filter would let through. Without a default directive it is at least error, to match the
// fallback there.
Level Filter::max_level() const {
  Level max = Level::off;
  bool has_default = false;
  for (const auto& directive : directives_) {
    max = std::max(max, directive.level);
    has_default = has_default || directive.module.empty();
  }
  return has_default ? max : std::max(max, Level::error);
}

Style parse_style(std::string_view text) {
  const std::string value = lower(trim(text));
  if (value == "always") return Style::always;
  if (value == "never") return Style::never;
  return Style::automatic;
}

namespace detail {

std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::off)};

bool enabled_slow(Level level, std::string_view target) {
  auto& state = logger();
  std::shared_lock lock(state.mutex);
  // Off is ruled out by name: as the lowest value it would pass the comparison with any level.
  return state.sink && level != Level::off && level <= state.filter.level_for(target);
}

void write(Level level, std::string_view target, std::string message) {
  auto& state = logger();
  // The sink is copied under the lock and called after it is released, so a sink may itself log or
  // call `replace` without deadlock. A sink just replaced can still receive a message already on
  // its way.
  Sink sink;
  {
    std::shared_lock lock(state.mutex);
    sink = state.sink;
  }
  if (sink) sink(level, target, message);
}

}  // namespace detail

void replace(Filter filter, Sink sink) {
  auto& state = logger();
  std::unique_lock lock(state.mutex);
  state.filter = std::move(filter);
  state.sink = std::move(sink);
  state.installed = true;
  // Stored while the lock is held, so that of two competing calls the level and the filter left
  // behind belong to the same one.
  detail::g_max_level.store(static_cast<std::uint8_t>(state.filter.max_level()), std::memory_order_relaxed);
}

bool init(Filter filter, Style style) {
  {
    std::shared_lock lock(logger().mutex);
    if (logger().installed) return false;
  }
  // Applied after parsing, so it overrides a bare level: "info,melvra_lib::core=debug" leaves the
  // default off and only the named module at debug.
  filter.force_application_defaults();
  replace(std::move(filter), stderr_sink(style));
  return true;
}

bool init_from_env() {
  const char* filter_text = std::getenv(kFilterVariable);
  const char* style_text = std::getenv(kStyleVariable);
  return init(Filter::parse(filter_text != nullptr ? filter_text : "off"),
              parse_style(style_text != nullptr ? style_text : ""));
}

}  // namespace melvra::log
