/*
 * Checks how a filter text decides which records are logged, and what the log macros do with that
 * decision. A text is parsed into directives, the forced application directives are laid over
 * them, and the level for a target comes from the longest matching one. The logger test installs
 * such a filter together with a sink that collects the lines. That installation outlives the
 * statement that makes it, so the test takes its sink out again before its locals go.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace melvra::log {
namespace {

struct FilterCase {
  const char* filter_text;
  const char* target;
  bool enabled_at_info;
};

// The filter as the process installs it: the text, then the two forced
// directives.
Level installed_level(const char* text, const char* target) {
  Filter filter = Filter::parse(text);
  // Has to follow the parse: forcing replaces directives the text already set, so
  // `melvra_lib=debug` ends up off here.
  filter.force_application_defaults();
  return filter.level_for(target);
}

// With `melvra=info,melvra::app=warn`, the target `melvra::app::setup` matches both names and the
// longer one gives warn, so info is disabled; `melvra::stream` matches only `melvra` and stays
// enabled.
TEST(LogFilter, LongestPrefixWithForcedDirectives) {
  const FilterCase cases[] = {
      {"off", "melvra::app::setup", false},
      {"", "melvra::app::setup", false},
      {"info", "melvra::app::setup", false},                       // the default level is forced off
      {"trace", "anything", false},
      {"melvra_lib=debug", "melvra_lib::modules::window", false},  // replaced by the forced directive
      {"melvra_lib=debug", "melvra_lib", false},
      {"melvra_lib::modules=debug", "melvra_lib::modules::window", true},
      {"melvra_lib::modules=debug", "melvra_lib::api::https", false},
      {"melvra_lib::api=info", "melvra_lib::api::https", true},
      {"melvra=info", "melvra", true},
      {"melvra=info", "melvra::app::setup", true},
      {"melvra=info", "melvra::stream", true},
      {"melvra=info", "melvra_lib::api::https", false},  // `melvra_lib` is the longer match
      {"melvra=info,melvra::app=warn", "melvra::app::setup", false},
      {"melvra=info,melvra::app=warn", "melvra::stream", true},
      {"melvra::app=error,melvra::app::setup=info", "melvra::app::setup", true},
      {"melvra=INFO", "melvra::stream", true},                    // levels are case-insensitive
      {"melvra", "melvra::stream", true},                         // a bare module switches it fully on
      {"melvra=loud", "melvra::stream", false},                   // an unknown level is ignored
      {" melvra = info , ", "melvra::stream", true},
  };
  for (const auto& c : cases) {
    const Level level = installed_level(c.filter_text, c.target);
    // Levels grow with verbosity, so debug and trace also count as enabled at info, while warn,
    // error and off do not.
    EXPECT_EQ(level >= Level::info, c.enabled_at_info) << "filter '" << c.filter_text << "' target " << c.target;
  }
}

// The bare `debug` is stored under the empty name and is forced off like `melvra_lib`. The longer
// `melvra_lib::api` has a name of its own and keeps info.
TEST(LogFilter, ForcingReplacesExistingDirectivesOfTheSameName) {
  Filter filter = Filter::parse("debug,melvra_lib=trace,melvra_lib::api=info");
  filter.force_application_defaults();
  const std::vector<Directive> expected{{"", Level::off}, {"melvra_lib", Level::off}, {"melvra_lib::api", Level::info}};
  EXPECT_EQ(filter.directives(), expected);
}

// Holds strings of its own because the sink is handed views, which need not outlive the call.
struct Captured {
  Level level;
  std::string target;
  std::string message;
};

TEST(Logger, FormatsOnlyEnabledRecordsAndPrefixesTheTag) {
  std::vector<Captured> lines;
  Filter filter = Filter::parse("melvra::app=info");
  filter.force_application_defaults();
  replace(filter, [&](Level level, std::string_view target, std::string_view message) {
    lines.push_back({level, std::string(target), std::string(message)});
  });

  // Counts how often the argument is evaluated, which shows whether a disabled record is skipped
  // before its arguments run.
  int formatted = 0;
  const auto counted = [&] {
    ++formatted;
    return 7;
  };
  // Dropped for its level: the target is on, but only up to info.
  MELVRA_DEBUG("melvra::app::setup", tag::io, "not shown {}", counted());
  // Dropped for its target: info would do, but the forced `melvra_lib` directive is off.
  MELVRA_INFO("melvra_lib::core::storage", tag::io, "not shown {}", counted());
  MELVRA_INFO("melvra::app::setup", tag::stats, "stats system ready {}", counted());
  MELVRA_ERROR("melvra::app::setup", tag::stream_server, "bind failed");

  // The sink refers to `lines` on this stack, so it is replaced before the assertions, one of
  // which can leave the test early.
  replace(Filter::parse("off"), nullptr);
  EXPECT_EQ(formatted, 1) << "disabled records must not evaluate or format their arguments";
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].message, "[stats] / stats system ready 7");
  EXPECT_EQ(lines[0].target, "melvra::app::setup");
  EXPECT_EQ(lines[1].level, Level::error);
  EXPECT_EQ(lines[1].message, "[stream_server] bind failed");
}

// Case does not matter, and an empty or unknown word falls back to automatic.
TEST(Logger, StyleSetting) {
  EXPECT_EQ(parse_style("always"), Style::always);
  EXPECT_EQ(parse_style("NEVER"), Style::never);
  EXPECT_EQ(parse_style(""), Style::automatic);
  EXPECT_EQ(parse_style("sometimes"), Style::automatic);
}

}  // namespace
}  // namespace melvra::log
