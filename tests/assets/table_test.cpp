// The packed fixture front end and the provider over it: every file comes
// back byte for byte, the script hashes are those of the files, the decoder
// copes with streams of every size and a damaged stream counts as missing.
#include <sys/wait.h>

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/codec.h"
#include "framework/assets/provider.h"
#include "melvra_fixture_assets.h"
#include "streams.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace melvra {
namespace {

namespace fs = std::filesystem;
using fw::Bytes;
using fw::assets::EmbeddedAssets;

// Compares the packed fixture table with the files on disk, then drives the decoder, the provider
// and the packer program with inputs made in the tests. The table is checked twice: its raw
// entries through the Brotli library's own decoder, and the same files through EmbeddedAssets.
// Decoder tests round-trip or damage streams made by brotli_compress. Packer tests start the
// program as a child process in a temporary home and read its exit code, error output and
// generated text.
const fw::assets::Table& fixture_table() { return asset_tables::melvra_fixture_assets(); }

// The seed fixes the sequence, so a failing case fails again with the same bytes. Each 32-bit
// output is cut to its low eight bits, and the result hardly compresses, which the chunk tests
// rely on to get long streams.
Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  return out;
}

// The single quotes are part of the value, as a content security policy writes its hash sources.
// The digest is encoded from its raw 32 bytes, not from hex text.
std::string script_hash_of(const Bytes& bytes) {
  return "'sha256-" + core::base64_encode(core::sha256(bytes)) + "'";
}

TEST(PackedTable, HoldsEveryFixtureFileAsItsOwnBrotliStream) {
  const auto files = test::fixture_files();
  // Without a minimum, an empty folder and an empty table would agree with each other and the test
  // would pass having checked nothing.
  ASSERT_GE(files.size(), 10U) << "the fixture front end is missing files";
  std::vector<std::string> packed_paths;
  for (const auto& entry : fixture_table().entries) packed_paths.emplace_back(entry.path);
  std::vector<std::string> file_paths;
  for (const auto& [path, bytes] : files) file_paths.push_back(path);
  // The map yields its keys in sorted order, so this one comparison covers missing files, extra
  // entries, duplicates and the order of the table.
  EXPECT_EQ(packed_paths, file_paths) << "one entry per file, in path order";

  // Decoded by the library's one-shot decoder, not by the provider under test.
  for (const auto& entry : fixture_table().entries) {
    const Bytes& original = files.at(std::string(entry.path));
    // The spare byte keeps the buffer non-empty for an empty file. It also leaves room for a
    // stream that decodes to one byte too many, which then shows up as a difference in the
    // comparison below.
    Bytes decoded(original.size() + 1);
    // The decoder uses this both ways: it holds the capacity on entry and the number of bytes
    // written on return, hence the resize afterwards.
    std::size_t size = decoded.size();
    ASSERT_EQ(BrotliDecoderDecompress(entry.data.size(), entry.data.data(), &size, decoded.data()),
              BROTLI_DECODER_RESULT_SUCCESS)
        << entry.path;
    decoded.resize(size);
    EXPECT_EQ(decoded, original) << entry.path;
  }
}

TEST(PackedTable, ProviderServesEveryFileByteForByte) {
  const auto files = test::fixture_files();
  const EmbeddedAssets assets(fixture_table());
  for (const auto& [path, bytes] : files) {
    EXPECT_EQ(assets.get(path), bytes) << path;
    // The provider accepts both spellings, "/index.html" and "index.html".
    EXPECT_EQ(assets.get(path.substr(1)), bytes) << path << " without its leading slash";
  }

  std::map<std::string, Bytes> iterated;
  std::vector<std::string> order;
  // Paths are copied into strings inside the callback, so the checks after it do not depend on how
  // long the views stay valid. The order is recorded separately because the map would sort the
  // paths by itself.
  assets.iterate([&](std::string_view path, Bytes bytes) {
    order.emplace_back(path);
    iterated.emplace(path, std::move(bytes));
  });
  EXPECT_EQ(iterated, files);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

  // The lookup is exact.
  for (const char* missing : {"", "/", "/INDEX.HTML", "/index", "/assets", "/assets/", "/nothing.js", "//index.html"}) {
    // None of the resolver's fallbacks apply at this level: "/index" and the empty path, which
    // resolve answers with the index page, find nothing here.
    EXPECT_FALSE(assets.get(missing)) << missing;
  }
}

TEST(PackedTable, ScriptHashesAreTheSha256OfEachDecodedScriptInPathOrder) {
  const EmbeddedAssets assets(fixture_table());
  std::vector<std::string> expected;
  for (const auto& [path, bytes] : test::fixture_files()) {
    // The hash covers the decoded script and not its compressed stream, because a browser hashes
    // the text it runs. Walking the map gives the expected list in path order.
    if (path.ends_with(".js")) expected.push_back(script_hash_of(*assets.get(path)));
  }
  std::vector<std::string> global;
  for (const auto& hash : fixture_table().global_hashes) {
    global.emplace_back(hash.value);
    EXPECT_EQ(hash.kind, fw::assets::HashKind::script);
  }
  EXPECT_EQ(global, expected);
  // An anchor that does not come from our own digest code: the empty script.
  EXPECT_NE(std::find(global.begin(), global.end(), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"),
            global.end());

  // The fixture has no hashes tied to a single page, so the list for the index page must equal the
  // global one.
  EXPECT_TRUE(fixture_table().page_hashes.empty());
  std::vector<std::string> for_page;
  for (const auto& hash : assets.script_hashes("/index.html")) for_page.emplace_back(hash.value);
  EXPECT_EQ(for_page, global);
}

// The generated source holds the streams as string literals: the fixture's
// font body is random enough that its stream needs every kind of escape.
TEST(PackedTable, FixtureStreamsExerciseEveryLiteralEscape) {
  std::array<bool, 256> seen{};
  for (const auto& entry : fixture_table().entries) {
    for (const auto byte : entry.data) seen[byte] = true;
  }
  // These bytes are awkward in a C++ literal. A quote or backslash needs escaping, question marks
  // could form trigraphs in older standards, and the digits 0 and 7 would be swallowed by a
  // shorter octal escape right before them.
  for (const int byte : std::initializer_list<int>{0, '"', '\\', '?', 0x7F, 0x80, 0xFF, '\n', '0', '7'}) {
    EXPECT_TRUE(seen[byte]) << byte;
  }
}

TEST(BrotliDecompress, DecodesStreamsAcrossChunkBoundaries) {
  struct Case {
    const char* name;
    Bytes input;
  };
  // Sizes sit on both sides of the 4096-byte chunk, where an off-by-one would show. The last case
  // decodes to 1,048,576 zero bytes, which is 256 output chunks from very little input.
  const Case cases[] = {
      {"empty file", {}},
      {"one byte", {0x42}},
      {"one output chunk exactly", random_bytes(4096, 1)},
      {"one byte past a chunk", random_bytes(4097, 2)},
      // Incompressible: the stream itself spans many input chunks.
      {"many input chunks", random_bytes(50'000, 3)},
      // A tiny stream that fills many output chunks.
      {"many output chunks", Bytes(1 << 20, 0x00)},
  };
  for (const auto& c : cases) {
    const Bytes stream = test::brotli_compress(c.input);
    // The helper returns an empty vector when compression fails. Even an empty file compresses to
    // at least one byte, so an empty stream here means the set-up went wrong.
    ASSERT_FALSE(stream.empty()) << c.name;
    EXPECT_EQ(fw::assets::brotli_decompress(stream), c.input) << c.name;
  }
}

TEST(BrotliDecompress, RefusesDamagedStreams) {
  const Bytes whole = test::brotli_compress(random_bytes(50'000, 4));
  // The stream must be longer than two chunks, so that the cut at 4096 below falls well inside it
  // and the decoder has used up a whole chunk when the input ends.
  ASSERT_GT(whole.size(), 8192U);
  const Bytes text = test::brotli_compress(test::bytes_of("<!doctype html><title>x</title>"));
  struct Case {
    const char* name;
    Bytes stream;
  };
  // Three kinds of damage are covered: input that ends before the stream does, input left over
  // after the stream's end, and bytes that are no stream. Zero bytes are refused, unlike the valid
  // stream of an empty file, which decodes to an empty result.
  const Case cases[] = {
      {"no bytes at all", {}},
      {"cut short by one byte", Bytes(whole.begin(), whole.end() - 1)},
      {"cut at a chunk boundary", Bytes(whole.begin(), whole.begin() + 4096)},
      {"a byte after its end", [&] {
         Bytes longer = text;
         longer.push_back(0x00);
         return longer;
       }()},
      {"two streams in a row", [&] {
         Bytes twice = text;
         twice.insert(twice.end(), text.begin(), text.end());
         return twice;
       }()},
      {"plain text", test::bytes_of("this is not a brotli stream")},
      {"reserved header bits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::assets::brotli_decompress(c.stream), std::nullopt) << c.name;
}

TEST(EmbeddedAssets, DamagedEntriesCountAsMissingAndPageHashesFollowTheGlobalOnes) {
  const Bytes index = test::brotli_compress(test::bytes_of("<html>index</html>"));
  const Bytes script = test::brotli_compress(test::bytes_of("export {};"));
  const Bytes damaged = test::bytes_of("damaged");
  // Out of order on purpose: the provider must not rely on the packer's sort.
  const fw::assets::Entry entries[] = {{"/z.js", script}, {"/broken.css", damaged}, {"/index.html", index}};
  const fw::assets::CspHash global[] = {{"'sha256-global'", fw::assets::HashKind::script}};
  // This hash is marked as a style and is still expected from script_hashes for its page, after
  // the global one.
  const fw::assets::CspHash own[] = {{"'sha256-own'", fw::assets::HashKind::style}};
  const fw::assets::PageHashes pages[] = {{"/index.html", own}};
  const EmbeddedAssets assets(fw::assets::Table{entries, global, pages});

  EXPECT_EQ(assets.get("/z.js"), test::bytes_of("export {};"));
  EXPECT_EQ(assets.get("/broken.css"), std::nullopt);
  std::vector<std::string> iterated;
  assets.iterate([&](std::string_view path, Bytes) { iterated.emplace_back(path); });
  // Iteration leaves out the entry that does not decode and sorts the rest, although "/z.js" comes
  // first in the table.
  EXPECT_EQ(iterated, (std::vector<std::string>{"/index.html", "/z.js"}));

  const auto values = [](const std::vector<fw::assets::CspHash>& hashes) {
    std::vector<std::string> out;
    for (const auto& hash : hashes) out.emplace_back(hash.value);
    return out;
  };
  EXPECT_EQ(values(assets.script_hashes("/index.html")), (std::vector<std::string>{"'sha256-global'", "'sha256-own'"}));
  // A page without hashes of its own gets just the global list.
  EXPECT_EQ(values(assets.script_hashes("/other.html")), (std::vector<std::string>{"'sha256-global'"}));
}

// The packer program as the build runs it.
class AssetPacker : public ::testing::Test {
 protected:
  struct Run {
    int exit_code;
    std::string error;
  };
  // Waits for the program to end before reading its error text. The exit status means something
  // only after a normal exit, so a packer ended by a signal is reported as -1.
  Run pack(std::vector<std::string> args) {
    test::ChildProcess child(MELVRA_PACK_ASSETS_BINARY, args);
    const int status = child.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, child.stderr_text()};
  }
  fs::path source() const { return home_.path() / "table.cpp"; }
  fs::path header() const { return home_.path() / "table.h"; }

  // gtest builds a new fixture object for each test, so the output of one test is not seen by the
  // next.
  test::TempHome home_;
};

TEST_F(AssetPacker, AMissingFolderFailsUnlessAllowedThenPacksNothing) {
  const fs::path missing = home_.path() / "web";
  // The arguments are the folder, the source to write, the header to write and the name of the
  // table function. The failed run must leave no source behind.
  Run run = pack({missing.string(), source().string(), header().string(), "web_assets"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.error.find("is not a folder"), std::string::npos) << run.error;
  EXPECT_FALSE(fs::exists(source()));

  // With the flag the run succeeds and still declares the function, so code that calls it compiles
  // against a table of no files.
  run = pack({"--allow-missing", missing.string(), source().string(), header().string(), "web_assets"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  EXPECT_NE(test::read_file(source()).find("// 0 files"), std::string::npos);
  EXPECT_NE(test::read_file(header()).find("const fw::assets::Table& web_assets();"), std::string::npos);
}

TEST_F(AssetPacker, PacksHiddenFilesAndLinkedFoldersAndRefusesABadName) {
  const fs::path web = home_.path() / "web";
  test::write_file(web / ".hidden", "dot file");
  test::write_file(home_.path() / "outside" / "deep" / "a.js", "console.log(1);");
  fs::create_directories(web / "nested");
  // The script lies outside the packed folder and is reached only through this link. Its table
  // path follows the link's name, "/nested/linked/deep/a.js", and not the place it points to.
  fs::create_directory_symlink(home_.path() / "outside", web / "nested" / "linked");

  // The name becomes a C++ function name, and hyphens are not allowed in one.
  Run run = pack({web.string(), source().string(), header().string(), "not-a-name"});
  EXPECT_NE(run.exit_code, 0);

  run = pack({web.string(), source().string(), header().string(), "web_assets"});
  ASSERT_EQ(run.exit_code, 0) << run.error;
  const std::string text = test::read_file(source());
  // Files are numbered in path order: "/.hidden" sorts before "/nested" because a dot comes before
  // letters, so it is number 0 and the script is number 1.
  EXPECT_NE(text.find("{\"/.hidden\", {kFile0,"), std::string::npos);
  EXPECT_NE(text.find("{\"/nested/linked/deep/a.js\", {kFile1,"), std::string::npos);
  EXPECT_NE(text.find(script_hash_of(test::bytes_of("console.log(1);"))), std::string::npos);
  EXPECT_NE(text.find("// 2 files"), std::string::npos);
}

}  // namespace
}  // namespace melvra
