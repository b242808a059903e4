// The asset scheme's resolver over the packed fixture front end: fallbacks,
// percent decoding, content types and the not-found text.
#include <gtest/gtest.h>

#include "framework/assets/resolver.h"
#include "melvra_fixture_assets.h"
#include "streams.h"

namespace melvra {
namespace {

using fw::assets::EmbeddedAssets;
using fw::assets::resolve;

// Checks how a request string becomes a served asset: each test lists requests or paths with what
// they should give, runs them through resolve, content_type_for or percent_decode, and compares
// path, bytes, type or error text. Tests about the fixture's files share one provider over the
// packed table, while tests about precedence and failure build small tables from streams
// compressed on the spot. The shared provider is a function-local static, built at the first call
// and reused afterwards, so it is handed out as const.
const EmbeddedAssets& fixture() {
  static const EmbeddedAssets assets(asset_tables::melvra_fixture_assets());
  return assets;
}

// A request is tried as written, then with ".html", then as a folder, and a trailing slash makes
// no difference. "/docs/" finds neither "/docs" nor "/docs.html", so "/docs/index.html" is served.
// Matching is case-sensitive, which is why "/About" ends on the index page.
TEST(AssetResolver, FallsBackThroughHtmlFolderIndexAndFinallyTheIndexPage) {
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs/index", "/docs/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"assets/app.js", "/assets/app.js"},
      // Every miss ends on the index page, scripts included.
      {"/assets/missing.js", "/index.html"},
      {"/assets/", "/index.html"},
      {"/library/playlists/42", "/index.html"},
      {"/About", "/index.html"},
      {"/index.html/", "/index.html"},
      // Escapes are decoded before the lookup, in either case.
      {"/sounds/wheel%20spin.mp3", "/sounds/wheel spin.mp3"},
      {"/%61ssets/%63hunk.js", "/assets/chunk.js"},
      {"/assets/style%2Ecss", "/assets/style.css"},
      {"/assets%2Fapp.js", "/assets/app.js"},
      {"/%64ocs/", "/docs/index.html"},
      // Not escapes: kept as written, so they miss.
      {"/assets/app.js%", "/index.html"},
      {"/assets/app%2", "/index.html"},
      {"/%zzabout", "/index.html"},
  };
  // The expected bytes come from disk and not from the packed table, so a packing error cannot
  // cancel itself out. The served column doubles as the map key, and at() throws if a row names a
  // file the fixture lacks.
  const auto files = test::fixture_files();
  for (const auto& c : cases) {
    const auto resolved = resolve(fixture(), c.request);
    // This has to be an ASSERT, because the lines below dereference the result. The streamed
    // error() is evaluated only when the assertion fails, which is the only time there is an error
    // to read.
    ASSERT_TRUE(resolved) << c.request << ": " << resolved.error();
    EXPECT_EQ(resolved->path, c.served) << c.request;
    EXPECT_EQ(resolved->bytes, files.at(c.served)) << c.request;
  }
}

// Where several candidates exist, the earlier one wins.
TEST(AssetResolver, TriesThePathThenHtmlThenFolderIndexInThatOrder) {
  // Each kind of candidate has its own body, so the bytes served tell which entry won even if the
  // reported path were wrong.
  const fw::Bytes streams[] = {
      test::brotli_compress(test::bytes_of("exact")), test::brotli_compress(test::bytes_of("html")),
      test::brotli_compress(test::bytes_of("folder")), test::brotli_compress(test::bytes_of("index"))};
  // "/page" exists in all three forms, whereas "/other" lacks the exact one. Together they pin
  // both steps of the order: exact before ".html", and ".html" before the folder's index.
  const fw::assets::Entry entries[] = {{"/page", streams[0]},
                                       {"/page.html", streams[1]},
                                       {"/page/index.html", streams[2]},
                                       {"/other.html", streams[1]},
                                       {"/other/index.html", streams[2]},
                                       {"/index.html", streams[3]}};
  const EmbeddedAssets assets(fw::assets::Table{entries, {}, {}});
  struct Case {
    const char* request;
    const char* served;
    const char* body;
  };
  // "/page/index" is found at the ".html" step, since "/page/index" plus ".html" is already the
  // full name of the folder's index page.
  const Case cases[] = {
      {"/page", "/page", "exact"},
      {"/page/", "/page", "exact"},
      {"/other", "/other.html", "html"},
      {"/other/", "/other.html", "html"},
      {"/page/index", "/page/index.html", "folder"},
      {"/elsewhere", "/index.html", "index"},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve(assets, c.request);
    ASSERT_TRUE(resolved) << c.request << ": " << resolved.error();
    EXPECT_EQ(resolved->path, c.served) << c.request;
    EXPECT_EQ(resolved->bytes, test::bytes_of(c.body)) << c.request;
  }
}

// The type belongs to the file that is served, not to the request: "/about" has no extension of
// its own and still gives "text/html".
TEST(AssetResolver, ServesEveryKindOfFileWithItsContentType) {
  struct Case {
    const char* request;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/about", "text/html"},
      {"/assets/missing.js", "text/html"},  // the index page is what is served
      {"/assets/app.js", "text/javascript"},
      {"/assets/empty.js", "text/javascript"},
      {"/assets/style.css", "text/css"},
      {"/logo.svg", "image/svg+xml"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/images/cover.png", "image/png"},
      {"/fonts/face.woff2", "font/woff2"},
      {"/fonts/face.woff", "font/woff"},
      {"/fonts/face.ttf", "font/ttf"},
      {"/sounds/wheel%20spin.mp3", "audio/mpeg"},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve(fixture(), c.request);
    ASSERT_TRUE(resolved) << c.request << ": " << resolved.error();
    EXPECT_EQ(resolved->content_type, c.type) << c.request;
  }
}

// Only the text after the last dot of the last path segment counts, so "/a.min.css" is CSS and the
// dot in "/release.notes/readme" is ignored. An unknown, empty or absent extension gives the
// generic binary type.
TEST(AssetResolver, ContentTypesGoByTheExtensionOfTheNameInAnyCase) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/LOGO.SVG", "image/svg+xml"},
      {"/assets/Main.JS", "text/javascript"},
      {"/a.min.css", "text/css"},
      {"/fonts/x.Woff2", "font/woff2"},
      {"/release.notes/readme", "application/octet-stream"},
      {"/archive.tar.xz", "application/octet-stream"},
      {"/no-extension", "application/octet-stream"},
      {"/ends-with-dot.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::assets::content_type_for(c.path), c.type) << c.path;
}

TEST(AssetResolver, NamesTheDecodedPathWhenNotEvenTheIndexPageExists) {
  const fw::Bytes script = test::brotli_compress(test::bytes_of("export {};"));
  const fw::Bytes damaged = test::bytes_of("damaged");
  // The index page is listed but cannot be decoded, so the final fallback fails too and resolve
  // has to report an error. The intact script shows that one bad entry does not spoil the others.
  const fw::assets::Entry entries[] = {{"/app.js", script}, {"/index.html", damaged}};
  const EmbeddedAssets assets(fw::assets::Table{entries, {}, {}});

  struct Case {
    const char* request;
    const char* error;
  };
  // The message holds the path after decoding and without its outer slashes: "/deep/er/" is
  // reported as "deep/er". An empty path is reported as the index page it stands for.
  const Case cases[] = {
      {"/", "asset not found: index.html"},
      {"", "asset not found: index.html"},
      {"/missing", "asset not found: missing"},
      {"/deep/er/", "asset not found: deep/er"},
      {"/a%20b.js", "asset not found: a b.js"},
      // The page's stream does not decode: it counts as missing.
      {"/index.html", "asset not found: index.html"},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve(assets, c.request);
    ASSERT_FALSE(resolved) << c.request;
    EXPECT_EQ(resolved.error(), c.error) << c.request;
  }
  const auto found = resolve(assets, "/app");
  EXPECT_FALSE(found) << "no .js ending is ever added";
  EXPECT_TRUE(resolve(assets, "/app.js"));
}

TEST(AssetResolver, PercentDecodingKeepsWhatIsNotAnEscape) {
  struct Case {
    const char* text;
    // A std::string is needed here because "%00" decodes to a NUL byte, which a C string would
    // take for its end.
    std::string decoded;
  };
  // A percent sign counts only with two hex digits after it. In "%%41" the first one is followed
  // by "%4", so it is kept, and reading goes on at the next character, where "%41" gives "A". A
  // plus sign is not turned into a blank.
  const Case cases[] = {
      {"%41", "A"},
      {"%4a%4A", "JJ"},
      {"a%2Fb", "a/b"},
      {"%00", std::string(1, '\0')},
      {"%FF", std::string(1, '\xFF')},
      {"%252F", "%2F"},  // decoded once only
      {"100%", "100%"},
      {"%4", "%4"},
      {"%G1", "%G1"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::assets::percent_decode(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace melvra
