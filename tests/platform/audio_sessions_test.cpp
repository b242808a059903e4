// Stream labels on a real sound server: the process tree from /proc with
// real child processes, the property override as the client library reads
// it, and the streams a labelled and an unlabelled client play.
#include "platform/audio_sessions.h"

#include <gtest/gtest.h>
#include <pulse/proplist.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"

namespace melvra::platform {
namespace {

namespace fs = std::filesystem;

const SoundLabel kLabel{.name = "Melvra", .icon_name = "com.melvra.app", .id = "com.melvra.app"};

// Environment entries for this test process, put back afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& entries) {
    for (const auto& [name, value] : entries) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProcessTree, HoldsTheRootAndEveryDescendantAndNothingElse) {
  test::TempHome home;
  // A grandchild whose command name holds ") (", as a stat line must still be
  // read from its last parenthesis.
  const fs::path odd = home.path() / "odd) (name";
  fs::copy_file("/bin/sleep", odd);
  test::ChildProcess shell("/bin/sh", {"-c", "\"$0\" 30 & sleep 30 & wait", odd.string()});

  std::set<pid_t> below_shell;
  ASSERT_TRUE(test::eventually([&] {
    below_shell = collect_process_tree(shell.pid());
    return below_shell.size() == 3;
  })) << below_shell.size();
  EXPECT_TRUE(below_shell.contains(shell.pid()));
  EXPECT_FALSE(below_shell.contains(::getpid())) << "a parent is not a descendant";

  const auto mine = collect_process_tree(::getpid());
  for (pid_t pid : below_shell) EXPECT_TRUE(mine.contains(pid)) << pid;
  EXPECT_TRUE(mine.contains(::getpid()));
  EXPECT_FALSE(mine.contains(1));

  for (pid_t pid : below_shell) ::kill(pid, SIGKILL);
  shell.wait();
  // A process that is gone (or never was) is a tree of itself.
  EXPECT_EQ(collect_process_tree(shell.pid()), (std::set<pid_t>{shell.pid()}));
}

TEST(SoundProperties, TheLabelIsSetOnTopOfTheUsersOwnValues) {
  struct Case {
    std::optional<std::string_view> user;
    std::map<std::string, std::string> kept;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"media.role=music foo.bar=\"x y\"", {{"media.role", "music"}, {"foo.bar", "x y"}}},
      // The user's own name for the program gives way to the label.
      {"application.name=Other application.id='x' window.x11.display=\":1\"", {{"window.x11.display", ":1"}}},
      // Unreadable: the client library would ignore it whole.
      {"broken\"", {}},
  };
  for (const auto& c : cases) {
    const std::string merged = merge_sound_properties(c.user, kLabel);
    pa_proplist* read = pa_proplist_from_string(merged.c_str());
    ASSERT_NE(read, nullptr) << merged;
    std::map<std::string, std::string> all;
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(read, &state)) all[key] = pa_proplist_gets(read, key);
    pa_proplist_free(read);
    auto expected = c.kept;
    expected["application.name"] = "Melvra";
    expected["application.icon_name"] = "com.melvra.app";
    expected["application.id"] = "com.melvra.app";
    EXPECT_EQ(all, expected) << c.user.value_or("(unset)") << " -> " << merged;
  }
}

// Without values of the user's, the text is written without the client
// library: the library must read back every character of the label.
TEST(SoundProperties, TheLabelAloneReadsBackWithQuotesAndBackslashes) {
  const SoundLabel label{.name = R"(Mel "v" \ 'ra' )", .icon_name = R"(a\)", .id = R"("x)"};
  using UserText = std::optional<std::string_view>;
  for (const UserText user : {UserText(), UserText("")}) {
    const std::string merged = merge_sound_properties(user, label);
    pa_proplist* read = pa_proplist_from_string(merged.c_str());
    ASSERT_NE(read, nullptr) << merged;
    EXPECT_EQ(pa_proplist_size(read), 3U) << merged;
    EXPECT_STREQ(pa_proplist_gets(read, "application.name"), label.name.c_str()) << merged;
    EXPECT_STREQ(pa_proplist_gets(read, "application.icon_name"), label.icon_name.c_str()) << merged;
    EXPECT_STREQ(pa_proplist_gets(read, "application.id"), label.id.c_str()) << merged;
    pa_proplist_free(read);
  }
}

// A GStreamer player, as the web engine plays through: its streams take
// their application properties from its client.
// With `orphaned`, it is started through a shell that ends at once, so that
// it belongs to no process tree of this test.
std::unique_ptr<test::ChildProcess> start_player(const test::PulseServer& pulse, std::optional<std::string> override,
                                                 bool orphaned = false) {
  auto env = pulse.client_env();
  env[kSoundPropertiesVariable] = std::move(override);
  const auto program = test::find_program("gst-launch-1.0");
  if (!program) throw std::runtime_error("gst-launch-1.0 is not installed (gstreamer1.0-tools)");
  const std::vector<std::string> args{"-q", "audiotestsrc", "is-live=true", "num-buffers=3000", "!", "pulsesink"};
  if (!orphaned) return std::make_unique<test::ChildProcess>(*program, args, env);
  std::vector<std::string> shell_args{"-c", "\"$0\" \"$@\" >/dev/null 2>&1 &", *program};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  auto shell = std::make_unique<test::ChildProcess>("/bin/sh", shell_args, env);
  shell->wait();
  return shell;
}

TEST(PlaybackStreams, ALabelledClientIsListedUnderTheLabelAndAnUnlabelledOneIsNot) {
  test::PulseServer pulse;
  ScopedEnv env(pulse.client_env());
  auto labelled = start_player(pulse, merge_sound_properties("custom.key=kept", kLabel));
  auto plain = start_player(pulse, std::nullopt);

  std::map<pid_t, std::string> names;
  ASSERT_TRUE(test::eventually([&] {
    names.clear();
    if (auto streams = list_playback_streams()) {
      for (const auto& stream : *streams) {
        if (stream.pid) names[*stream.pid] = stream.application_name;
      }
    }
    return names.size() == 2;
  })) << names.size();
  EXPECT_EQ(names[labelled->pid()], "Melvra");
  EXPECT_EQ(names[plain->pid()], "gst-launch-1.0");

  // The sound settings group streams under their client: the client carries
  // the whole label and the user's own key.
  const auto clients = pulse.pactl({"list", "clients"}).output;
  for (const char* line : {"application.name = \"Melvra\"", "application.icon_name = \"com.melvra.app\"",
                           "application.id = \"com.melvra.app\"", "custom.key = \"kept\""}) {
    EXPECT_NE(clients.find(line), std::string::npos) << line << "\n" << clients;
  }

  pulse.stop();
  const auto gone = list_playback_streams();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "Connection refused");
}

// The labelling passes report an unlabelled stream of the tree once, and
// never look at another program's streams.
TEST(StreamLabelCheck, ReportsAnUnlabelledStreamOfTheTreeOnceAndIgnoresOtherPrograms) {
  test::PulseServer pulse;
  ScopedEnv env(pulse.client_env());
  StreamLabelCheck check(::getpid(), "Melvra");
  EXPECT_TRUE(check.pass().empty()) << "nothing plays yet";

  // Started after the check: the tree is read again for them.
  auto labelled = start_player(pulse, merge_sound_properties(std::nullopt, kLabel));
  auto plain = start_player(pulse, std::nullopt);
  start_player(pulse, std::nullopt, /*orphaned=*/true);
  std::vector<PlaybackStream> streams;
  ASSERT_TRUE(test::eventually([&] {
    streams = list_playback_streams().value_or(std::vector<PlaybackStream>{});
    return streams.size() == 3;
  })) << streams.size();
  const auto orphan = std::find_if(streams.begin(), streams.end(), [&](const PlaybackStream& stream) {
    return stream.pid != labelled->pid() && stream.pid != plain->pid();
  });
  ASSERT_NE(orphan, streams.end());
  ASSERT_TRUE(orphan->pid);
  const pid_t orphan_pid = *orphan->pid;

  test::LogCapture log("melvra::platform=debug");
  const auto reported = check.pass();
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_EQ(reported[0].pid, plain->pid());
  const auto lines = log.lines("melvra::platform::audio_sessions");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, log::Level::debug);
  EXPECT_EQ(lines[0].text, fmt::format("[audio] / stream {} of process {} is not labelled \"Melvra\" (its name is "
                                       "\"gst-launch-1.0\")",
                                       reported[0].index, plain->pid()));

  // Later passes stay quiet about it; the pause grows after the 20th.
  while (check.passes() < 21) {
    EXPECT_EQ(check.pause(), std::chrono::seconds(1)) << check.passes();
    EXPECT_TRUE(check.pass().empty()) << check.passes();
  }
  EXPECT_EQ(check.pause(), std::chrono::seconds(15));
  ::kill(orphan_pid, SIGKILL);

  // Without a server the passes go on quietly.
  pulse.stop();
  EXPECT_TRUE(check.pass().empty());
  EXPECT_EQ(log.lines("melvra::platform::audio_sessions").size(), 1U);
}

}  // namespace
}  // namespace melvra::platform
