// The compiled permission data resolved as the program ships it: the totals,
// the grants per window, entry lists that show the resolution order, the
// global scopes, and the authority's decisions on real invokes.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "config/permissions.h"
#include "framework/api/permissions.h"

namespace melvra::config {
namespace {

using fw::acl::Tables;
using Windows = std::vector<std::string>;

// Resolved on the first call and then shared, so the tests compare the same tables and resolve the
// declarations once. The reference is const; a test that needs its own copy makes one.
const Tables& tables() {
  static const Tables resolved = resolved_tables();
  return resolved;
}

// The windows of each entry of a key, e.g. {"auth"}, {"auth", "main"}.
std::vector<Windows> entries_of(const std::string& key) {
  // A key without entries gives an empty list, so a mismatch shows up as a failed comparison
  // against the expected windows and not as an exception. The checks in the loop are not fatal:
  // the list is still built to its end, with the key printed beside each failure.
  std::vector<Windows> out;
  const auto found = tables().allowed.find(key);
  if (found == tables().allowed.end()) return out;
  for (const auto& entry : found->second) {
    EXPECT_TRUE(entry.local) << key;
    EXPECT_TRUE(entry.webviews.empty()) << key;
    // Goes with the empty command_scopes in the totals test: no entry points at a scope of its
    // own.
    EXPECT_FALSE(entry.scope_id) << key;
    out.push_back(entry.windows);
  }
  return out;
}

TEST(PermissionData, ResolvesToTheShippedTotals) {
  std::size_t entries = 0;
  // Counts entries, not keys. plugin:window|close alone adds three: miniplayer, overlay, and auth
  // with main.
  for (const auto& [key, list] : tables().allowed) entries += list.size();
  EXPECT_EQ(tables().allowed.size(), 151U);
  EXPECT_EQ(entries, 645U);
  EXPECT_TRUE(tables().denied.empty());
  EXPECT_TRUE(tables().command_scopes.empty());
  EXPECT_FALSE(tables().check_own_commands);

  // Each pair holds the number of permissions, then the number of sets. Apart from fs, no manifest
  // has sets besides its default, which is held separately: core counts {0, 0} and must still have
  // a default set.
  const std::map<std::string, std::pair<std::size_t, std::size_t>> manifests{
      {"core", {0, 0}},          {"core:app", {28, 0}},     {"core:event", {8, 0}},    {"core:image", {10, 0}},
      {"core:menu", {44, 0}},    {"core:path", {16, 0}},    {"core:resources", {2, 0}}, {"core:tray", {22, 0}},
      {"core:webview", {36, 0}}, {"core:window", {152, 0}}, {"deep-link", {8, 0}},     {"dialog", {10, 0}},
      {"fs", {141, 151}},        {"global-shortcut", {10, 0}}, {"media", {22, 0}},     {"opener", {7, 0}},
      {"os", {16, 0}},           {"process", {4, 0}},       {"shell", {10, 0}},        {"window-state", {6, 0}},
  };
  // Equal sizes, together with each expected key being found, mean the two key sets are the same.
  // A manifest added to the catalogue therefore fails here until it is listed above.
  ASSERT_EQ(tables().catalogue.size(), manifests.size());
  for (const auto& [key, counts] : manifests) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(tables().catalogue.contains(key));
    const auto& manifest = tables().catalogue.at(key);
    EXPECT_EQ(manifest.permissions.size(), counts.first);
    EXPECT_EQ(manifest.sets.size(), counts.second);
    // Fatal, because the next line reads through the optional.
    ASSERT_TRUE(manifest.default_set);
    EXPECT_EQ(manifest.default_set->identifier, "default");
  }
  // The default set is there but grants nothing, so a reference to it adds no command. Windows
  // serves here only as a short name for a list of strings.
  EXPECT_EQ(tables().catalogue.at("global-shortcut").default_set->permissions, Windows{});
}

TEST(PermissionData, GrantsEachWindowItsGroupOfCommands) {
  // Keyed by the union of windows over a command's entries, so order and repeats vanish.
  // plugin:deep-link|get_current has entries main, main, and auth with main, and counts once under
  // {"auth", "main"}.
  std::map<std::set<std::string>, std::size_t> groups;
  for (const auto& [key, list] : tables().allowed) {
    std::set<std::string> windows;
    for (const auto& entry : list) windows.insert(entry.windows.begin(), entry.windows.end());
    ++groups[windows];
  }
  // The counts add up to the number of allowed keys: 108 + 24 + 14 + 3 + 2 = 151. A command that
  // moves between groups changes two of them and leaves the total alone.
  const std::map<std::set<std::string>, std::size_t> expected{
      {{"auth", "main", "miniplayer", "overlay"}, 108},
      {{"auth", "main"}, 24},
      {{"main"}, 14},
      {{"auth", "main", "overlay"}, 3},
      {{"miniplayer", "overlay"}, 2},
  };
  EXPECT_EQ(groups, expected);
}

TEST(PermissionData, EntriesFollowCapabilityAndReferenceOrder) {
  // Each name is the window list of one entry. am is a single entry for two windows, which is not
  // the same as a followed by m.
  const Windows a{"auth"}, am{"auth", "main"}, m{"main"}, mp{"miniplayer"}, o{"overlay"};
  // The lists compare in order and with their repeats, so reordering the capabilities or the
  // references inside one can fail this test even where the same windows stay allowed. Repeated
  // grants are not merged: plugin:fs|exists keeps nine entries, three each for am, mp and o.
  const std::map<std::string, std::vector<Windows>> expected{
      {"plugin:menu|new", {a, am, mp, o, am}},
      {"plugin:app|framework_version", {a, am, mp, o, am}},
      {"plugin:event|emit", {a, am, mp, mp, o, o, am}},
      {"plugin:window|is_visible", {a, a, am, mp, mp, o, o, am, am, am}},
      {"plugin:window|title", {a, a, am, mp, o, am, am}},
      {"plugin:window|close", {mp, o, am}},
      {"plugin:window|show", {mp, o}},
      {"plugin:window|set_fullscreen", {o, am}},
      {"plugin:window|maximize", {am}},
      {"plugin:webview|internal_toggle_devtools", {a, a, am, m, mp, o, am}},
      {"plugin:webview|get_all_webviews", {a, a, am, mp, o, am}},
      {"plugin:fs|exists", {am, am, am, mp, mp, mp, o, o, o}},
      {"plugin:fs|mkdir", {am, am, am, mp, o}},
      {"plugin:fs|read_file", {am, am, mp, mp, o, o}},
      {"plugin:fs|write_file", {am}},
      {"plugin:fs|scope-app-index", {am, mp, o}},
      {"plugin:deep-link|get_current", {m, m, am}},
      {"plugin:dialog|open", {am, am}},
      {"plugin:opener|open_url", {a, a, am}},
      {"plugin:opener|reveal_item_in_dir", {a, am}},
      {"plugin:shell|open", {am, am}},
      {"plugin:media|initialize_session", {m}},
  };
  for (const auto& [key, entries] : expected) EXPECT_EQ(entries_of(key), entries) << key;
  // These commands must have no key at all, which is stricter than an empty list: entries_of would
  // return the same empty result for both.
  for (const std::string key : {"plugin:window|unminimize", "plugin:window|set_size", "plugin:app|app_show",
                                "plugin:fs|size", "plugin:shell|execute", "plugin:os|platform",
                                "plugin:process|restart", "plugin:window-state|save_window_state",
                                "plugin:global-shortcut|unregister", "plugin:opener|open_path", "plugin:media|next"}) {
    EXPECT_FALSE(tables().allowed.contains(key)) << key;
  }
}

TEST(PermissionData, GlobalScopesHoldTheHomeFolderLessTheProgramsOwnAndTheWebAndMailLinks) {
  // Fatal, so that the at() calls below are not reached when the number of scopes is wrong.
  ASSERT_EQ(tables().global_scopes.size(), 2U);
  const auto& fs = tables().global_scopes.at("fs");
  const auto& opener = tables().global_scopes.at("opener");
  fw::Json home = fw::Json::array();
  fw::Json links = fw::Json::array();
  // Builds eight entries, the folder and its contents by turns. JSON arrays compare in order, so
  // grouping the four folders before the four globs would not match.
  for (int i = 0; i < 4; ++i) {
    home.push_back({{"path", "$HOME"}});
    home.push_back({{"path", "$HOME/**"}});
  }
  // Two rounds of four links give eight entries, again with repeats kept.
  for (int i = 0; i < 2; ++i) {
    for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) links.push_back({{"url", url}});
  }
  // Once for each capability with the plugin's default set.
  fw::Json own = fw::Json::array();
  // Three rounds of five paths give fifteen denials. They lie inside what the allow list covers or
  // beside it, so the allow list alone does not tell what may be reached.
  for (int i = 0; i < 3; ++i) {
    for (const char* path : {"$APPCACHE", "$APPCACHE/**", "$HOME/melvra", "$HOME/melvra/tools", "$HOME/melvra/tools/**"}) {
      own.push_back({{"path", path}});
    }
  }
  // Converting the whole list to JSON compares content, order and count in one step and prints
  // both sides on failure.
  EXPECT_EQ(fw::Json(fs.allow), home);
  EXPECT_EQ(fw::Json(opener.allow), links);
  EXPECT_EQ(fw::Json(fs.deny), own);
  EXPECT_TRUE(opener.deny.empty());
}

TEST(PermissionAuthority, DecidesAsTheTablesSay) {
  fw::PermissionAuthority authority;
  authority.allow_app_commands({"files", "stream"});
  // Hands over a copy held as const, so the authority shares nothing with the cached tables the
  // other tests read.
  authority.set_tables(std::make_shared<const Tables>(tables()));
  const auto app = fw::Origin::app();
  const auto remote = fw::Origin::remote("https://accounts.example.com/login");
  struct Case {
    std::string command;
    std::string window;
    fw::Origin origin;
    bool allowed;
  };
  // Most commands come with a window that holds the grant and one that does not, or with an
  // ungranted neighbour from the same plugin. The origin counts as well: auth has an entry for
  // get_all_windows, yet the remote page in it is refused. A plugin name without a command, such
  // as plugin:fs, is refused too.
  const std::vector<Case> cases{
      {"plugin:window|show", "main", app, false},
      {"plugin:window|show", "miniplayer", app, true},
      {"plugin:window|set_always_on_top", "overlay", app, true},
      {"plugin:window|set_always_on_top", "miniplayer", app, false},
      {"plugin:window|get_all_windows", "main-2", app, false},  // patterns are exact labels
      {"plugin:window|get_all_windows", "auth", remote, false},
      {"plugin:media|initialize_session", "main", app, true},
      {"plugin:media|initialize_session", "auth", app, false},
      {"plugin:media|next", "main", app, false},
      {"plugin:deep-link|get_current", "auth", app, true},
      {"plugin:deep-link|register", "auth", app, false},
      {"plugin:shell|execute", "main", app, false},
      {"plugin:fs|write_file", "miniplayer", app, false},
      {"plugin:fs|read_file", "miniplayer", app, true},
      {"plugin:fs|watch", "main", app, true},
      {"plugin:fs", "main", app, false},
      {"plugin:dialog|message", "auth", app, true},
      {"plugin:global-shortcut|unregister_all", "main", app, true},
      {"plugin:tray|popup", "main", app, false},
      {"files", "miniplayer", app, true},
      {"files", "auth", remote, false},
      {"no_such_command", "main", app, true},  // left to the dispatcher, which does not know it
  };
  for (const auto& c : cases) {
    const auto result = authority.check(c.command, c.window, c.window, c.origin);
    EXPECT_EQ(result.has_value(), c.allowed) << c.command << " from " << c.window;
    // The error exists only on a refusal. If a command is allowed against expectation, the check
    // above has already failed and there is no error to read.
    if (!c.allowed && !result) {
      EXPECT_EQ(result.error(), fmt::format("Command {} not allowed by ACL", c.command));
    }
  }
}

TEST(Acl, LabelPatternsAreGlobs) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // The pattern must cover the whole label: "*-view" refuses "a-view-b" because "-b" is left over.
  // A star may take nothing, as with the empty label, and may occur more than once: in "a*b*c" the
  // stars take "xx" and "yy" of "axxbyyc".
  for (const auto& c : std::vector<Case>{{"main", "main", true},     {"main", "main2", false}, {"main*", "main2", true},
                                         {"*", "", true},            {"m?in", "main", true},   {"*-view", "a-view", true},
                                         {"*-view", "a-view-b", false}, {"a*b*c", "axxbyyc", true}, {"", "x", false}}) {
    EXPECT_EQ(fw::acl::label_matches(c.pattern, c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
}

TEST(Acl, AnUnknownReferenceIsAnErrorOfTheDeclarations) {
  // auto makes a copy, so the reference added below stays within this test.
  auto capabilities = config::capabilities();
  // core:window is a manifest of the catalogue, so only the permission's name is unknown here, not
  // its plugin.
  capabilities[0].permissions.push_back("core:window:allow-fly");
  const auto resolved = fw::acl::resolve(permission_catalogue(), capabilities);
  ASSERT_FALSE(resolved);
  // The message must name the reference, or nobody could find the faulty line among the
  // declarations.
  EXPECT_NE(resolved.error().find("core:window:allow-fly"), std::string::npos) << resolved.error();
}

}  // namespace
}  // namespace melvra::config
