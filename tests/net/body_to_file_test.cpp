// A body streamed into a partial file and renamed into place, against a real
// HTTP server on 127.0.0.1 and real files in a temporary folder: how each way
// of starting treats what lies at the partial name, and that every failure
// leaves the target alone and the partial file where it was.
#include "net/body_to_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fd.h"
#include "support/https_server.h"
#include "support/pattern_body.h"
#include "support/temp_home.h"

namespace melvra::net {
namespace {

namespace fs = std::filesystem;
using Step = BodyToFileFailure::Step;

class BodyToFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::Runtime::create({.workers = 2});
    ASSERT_TRUE(made) << made.error();
    runtime_ = std::move(*made);
    folder_.reset(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
  }

  // Fetches `path` from `server` and streams its body with `file` and `hooks`.
  std::expected<std::uint64_t, BodyToFileFailure> fetch(test::TestServer& server, const std::string& path,
                                                        PartialFile file, BodyToFileHooks hooks = {}) {
    return runtime_->block_on([&]() -> core::Task<std::expected<std::uint64_t, BodyToFileFailure>> {
      auto client = Client::create(*runtime_, ClientOptions{});
      EXPECT_TRUE(client);
      auto response = co_await client->send(Request::get(server.url(path)));
      EXPECT_TRUE(response);
      co_return co_await stream_into_place(runtime_->blocking(), *response, std::move(file), 4096, std::move(hooks));
    }());
  }
  PartialFile in_folder(PartialStart start) const {
    return PartialFile{.folder = folder_.get(), .partial = "a.bin.part", .target = "a.bin", .start = start};
  }
  fs::path partial() const { return dir_.path() / "a.bin.part"; }
  fs::path target() const { return dir_.path() / "a.bin"; }

  test::TempHome dir_;
  core::UniqueFd folder_;
  std::unique_ptr<core::Runtime> runtime_;
  const std::string body_ = test::pattern_body(100'000);
};

TEST_F(BodyToFile, EachStartTreatsWhatLiesAtThePartialNameItsOwnWay) {
  test::TestServer server([&](const test::SeenRequest&) { return test::Reply::text(body_); });
  const struct {
    PartialStart start;
    bool shared;            // the partial name is a hard link to another file
    std::string in_target;  // what the target holds afterwards
    std::string in_other;   // what the other name holds afterwards
  } cases[] = {
      {PartialStart::append, false, "old:" + body_, "other"},
      {PartialStart::truncate, false, body_, "other"},
      {PartialStart::truncate, true, body_, body_},  // written through the shared file
      {PartialStart::replace, true, body_, "old:"},  // the other file stays as it was
  };
  for (const auto& c : cases) {
    const fs::path other = dir_.path() / "other";
    fs::remove(partial());
    test::write_file(other, c.shared ? "old:" : "other");
    if (c.shared) {
      fs::create_hard_link(other, partial());
    } else {
      test::write_file(partial(), "old:");
    }
    std::string seen;
    BodyToFileHooks hooks;
    hooks.on_piece = [&](std::string_view piece) { seen += piece; };
    const auto written = fetch(server, "/", in_folder(c.start), std::move(hooks));
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(*written, body_.size());
    EXPECT_TRUE(seen == body_);
    EXPECT_TRUE(test::read_file(target()) == c.in_target) << static_cast<int>(c.start);
    EXPECT_TRUE(test::read_file(other) == c.in_other) << static_cast<int>(c.start);
    EXPECT_FALSE(fs::exists(partial()));
  }
}

TEST_F(BodyToFile, AFailureLeavesTheTargetAndThePartialFile) {
  test::TestServer server([&](const test::SeenRequest& request) {
    if (request.target == "/cut") {
      auto reply = test::Reply::stream({body_.substr(0, 30'000)}, std::chrono::milliseconds(0));
      reply.content_length = body_.size();
      reply.close_after = true;
      return reply;
    }
    return test::Reply::text(body_);
  });
  const fs::path elsewhere = dir_.path() / "elsewhere";
  const struct {
    std::string name;
    std::string path;
    bool link_target;     // the target is a link to `elsewhere`, refused
    bool refuse_at_end;   // `on_end` refuses the body
    Step step;
    std::uint64_t written;
    std::string partial;  // what the partial file holds afterwards
  } cases[] = {
      {"cut body", "/cut", false, false, Step::read, 30'000, body_.substr(0, 30'000)},
      {"refused at the end", "/", false, true, Step::refused, body_.size(), body_},
      {"target is a link", "/", true, false, Step::link_target, body_.size(), body_},
  };
  for (const auto& c : cases) {
    fs::remove(partial());
    fs::remove(target());
    test::write_file(elsewhere, "kept");
    if (c.link_target) fs::create_symlink(elsewhere, target());
    auto file = in_folder(PartialStart::truncate);
    file.refuse_link_target = true;
    BodyToFileHooks hooks;
    std::uint64_t told = 0;
    if (c.refuse_at_end) {
      hooks.on_end = [&](std::uint64_t written) -> std::expected<void, std::string> {
        told = written;
        return std::unexpected(std::string("not this one"));
      };
    }
    const auto written = fetch(server, c.path, std::move(file), std::move(hooks));
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().step, c.step) << c.name;
    EXPECT_EQ(written.error().written, c.written) << c.name;
    EXPECT_FALSE(written.error().timeout) << c.name;
    if (c.refuse_at_end) {
      EXPECT_EQ(written.error().text, "not this one");
      EXPECT_EQ(told, body_.size());
    }
    EXPECT_TRUE(test::read_file(partial()) == c.partial) << c.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(target())), c.link_target) << c.name;
    EXPECT_EQ(test::read_file(elsewhere), "kept") << c.name;
  }

  // A partial file in a folder that is not there, by its absolute name.
  PartialFile missing{.partial = (dir_.path() / "none" / "a.part").string(),
                      .target = (dir_.path() / "none" / "a").string()};
  const auto unopened = fetch(server, "/", std::move(missing));
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().step, Step::open);
  EXPECT_EQ(unopened.error().text, core::os_text(ENOENT));
}

TEST(StatusText, TheCodeAndItsStandardPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(299), "299");
}

}  // namespace
}  // namespace melvra::net
