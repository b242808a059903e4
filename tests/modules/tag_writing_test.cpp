// Covers and tags written into real files: pictures made by ffmpeg in every
// kind a cover arrives in, audio files of every format made by ffmpeg, read
// back by TagLib, by our own metadata reader and by ffprobe, with the audio
// stream compared byte for byte before and after.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include "core/codec.h"
#include "framework/api/core_commands.h"
#include "modules/files/cover.h"
#include "modules/files/tag_writer.h"
#include "modules/files/track.h"
#include "support/memory_limit.h"
#include "support/run_command.h"
#include "support/temp_home.h"

namespace melvra::modules {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A failed command is recorded with EXPECT, not ASSERT, so the test is marked as failed but
// carries on with whatever output came back. Callers that parse the output must therefore cope
// with an empty or partial text.
std::string run_ok(const std::vector<std::string>& argv) {
  const auto result = test::run_command(argv, std::chrono::seconds(60));
  EXPECT_TRUE(result.succeeded()) << result.describe(argv);
  return result.output;
}

// The fixed options come first: -nostdin keeps ffmpeg from reading the test's own input, and -y
// lets a second call write over a file of the same name instead of stopping to ask.
void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  run_ok(argv);
}

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  const auto text = test::read_file(path);
  return {text.begin(), text.end()};
}

// ---- covers -----------------------------------------------------------------

TEST(CoverMimeType, TheFirstPieceFoundDecides) {
  // The text is matched by pieces in any letter case, so a bare "PNG", a full type and a link all
  // lead to the same answer. What matches nothing, including an empty text and no text at all,
  // falls back to image/jpeg.
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {"image/png", "image/png"},
      {"PNG", "image/png"},
      {"https://covers.example/a/b.png", "image/png"},
      {"image/gif", "image/gif"},
      {"image/bmp", "image/bmp"},
      {"image/x-ms-bmp", "image/bmp"},
      {"TIFF", "image/tiff"},
      {"tif", "image/tiff"},
      {"image/webp", "image/webp"},
      {"image/jpeg", "image/jpeg"},
      {"image/svg+xml", "image/jpeg"},
      {"image/x-icon", "image/jpeg"},
      {"", "image/jpeg"},
      {std::nullopt, "image/jpeg"},
      // Order matters: a text holding two pieces takes the earlier test's.
      {"png.gif", "image/png"},
      {"gif.bmp", "image/gif"},
  };
  for (const auto& [text, mime] : cases) EXPECT_EQ(cover_mime_type(text), mime) << text.value_or("(none)");
}

struct Rgb {
  int r, g, b;
};

// A 32x32 picture in four quadrants: red, green / blue, transparent.
class CoverPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    // PAM is a short text header followed by raw samples, so an exact picture with alpha can be
    // written by hand. The header promises 32 x 32 pixels of 4 bytes, and the loops below must add
    // exactly those 4096 bytes.
    std::string pam = "P7\nWIDTH 32\nHEIGHT 32\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        // Numbers the quadrants row by row: x=20, y=5 gives 0+1=1 (green), while x=20, y=20 gives
        // 2+1=3 (transparent). expect_quadrants counts them the same way.
        const int quadrant = (y >= 16 ? 2 : 0) + (x >= 16 ? 1 : 0);
        // The transparent pixel is black underneath. A format that drops alpha therefore shows
        // black in the fourth quadrant, and one that keeps it shows the white it is laid on, which
        // is how the tests tell the two apart.
        const char pixel[4][4] = {{'\xff', 0, 0, '\xff'}, {0, '\xff', 0, '\xff'}, {0, 0, '\xff', '\xff'}, {0, 0, 0, 0}};
        // The length is given because the pixels contain zero bytes, at which a plain C string
        // append would stop.
        pam.append(pixel[quadrant], 4);
      }
    }
    source_ = dir_.path() / "q.pam";
    test::write_file(source_, pam);
  }

  // The options go after the input and so apply to the output. Without a -f among them, ffmpeg
  // chooses the file format from the extension of the name.
  fs::path convert(const std::string& name, std::vector<std::string> options) {
    auto out = dir_.path() / name;
    std::vector<std::string> args = {"-i", source_.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(out.string());
    ffmpeg(args);
    return out;
  }

  // The re-encoded picture is a JPEG of the same size with the quadrants'
  // colours (JPEG is lossy: near enough counts).
  static void expect_quadrants(const CoverPicture& picture, Rgb fourth, const std::string& label) {
    // An ASSERT here leaves only this helper. The calling loop goes on to its next case, so the
    // label is needed to say which picture failed.
    ASSERT_EQ(picture.mime, "image/jpeg") << label;
    const auto image = fw::decode_image(picture.bytes);
    ASSERT_TRUE(image) << label << ": " << image.error();
    ASSERT_EQ(image->width, 32u) << label;
    ASSERT_EQ(image->height, 32u) << label;
    const Rgb expected[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, fourth};
    for (int q = 0; q < 4; ++q) {
      // Samples the middle of each quadrant, 8 pixels from its edges, where JPEG does not smear
      // neighbouring colours together. Quadrant 2 gives x=8, y=24 and so byte (24*32+8)*4 = 3104.
      const std::size_t x = q % 2 == 0 ? 8 : 24;
      const std::size_t y = q < 2 ? 8 : 24;
      const auto* px = &image->rgba[(y * 32 + x) * 4];
      EXPECT_NEAR(px[0], expected[q].r, 48) << label << " quadrant " << q;
      EXPECT_NEAR(px[1], expected[q].g, 48) << label << " quadrant " << q;
      EXPECT_NEAR(px[2], expected[q].b, 48) << label << " quadrant " << q;
    }
  }

  test::TempHome dir_;
  // SetUp writes this file before each test, and convert uses it as its input.
  fs::path source_;
};

TEST_F(CoverPictures, WebpBmpAndIcoBecomeJpegWithTheirColours) {
  constexpr Rgb kWhite{255, 255, 255};
  constexpr Rgb kBlack{0, 0, 0};
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string declared;
    Rgb fourth;  // where the picture was transparent: white when it kept its alpha
  };
  // The name's extension picks the container, except for really-webp.gif, where -f webp overrides
  // it. The last three rows declare a type that does not match the content, yet they must still
  // come out as JPEG with the right colours.
  const Case cases[] = {
      {"lossless.webp", {"-c:v", "libwebp", "-lossless", "1"}, "image/webp", kWhite},
      {"lossy.webp", {"-c:v", "libwebp", "-quality", "95"}, "image/webp", kWhite},
      {"bgr24.bmp", {"-pix_fmt", "bgr24"}, "image/bmp", kBlack},
      // A plain 32-bit bitmap's fourth byte is padding, whatever it holds.
      {"bgra.bmp", {"-pix_fmt", "bgra"}, "image/bmp", kBlack},
      {"rgb565.bmp", {"-pix_fmt", "rgb565le"}, "image/bmp", kBlack},
      {"rgb555.bmp", {"-pix_fmt", "rgb555le"}, "image/bmp", kBlack},
      {"pal8.bmp", {"-pix_fmt", "pal8"}, "image/bmp", kBlack},
      // The declared type only says whether to look; the content decides.
      {"bgra.ico", {"-c:v", "bmp", "-pix_fmt", "bgra"}, "image/bmp", kWhite},
      {"png.ico", {"-c:v", "png", "-pix_fmt", "rgba"}, "image/tiff", kWhite},
      {"really-webp.gif", {"-c:v", "libwebp", "-lossless", "1", "-f", "webp"}, "image/gif", kWhite},
  };
  for (const auto& c : cases) {
    const auto file = convert(c.name, c.options);
    expect_quadrants(prepare_cover_picture({bytes_of(file), c.declared}), c.fourth, c.name);
  }
}

// A 1-bit bitmap file of the given size, every pixel its first colour: a
// large picture in few bytes.
std::vector<std::uint8_t> one_bit_bmp(std::uint32_t width, std::uint32_t height) {
  // Bitmap rows are padded to whole groups of 4 bytes. A width of 4000 gives 4031/32 = 125 groups,
  // or 500 bytes, and 4001 gives 126 groups, or 504 bytes.
  const std::uint32_t stride = (width + 31) / 32 * 4;
  // The pixels follow the 14-byte file header, the 40-byte information header and two palette
  // entries of 4 bytes each.
  const std::uint32_t pixels_at = 14 + 40 + 8;
  // Zero-filled rows mean that every pixel bit selects colour 0. A 4000 x 4000 picture thus takes
  // 62 + 500*4000 = 2,000,062 bytes, but 64 MB once decoded to four bytes per pixel.
  std::vector<std::uint8_t> out(pixels_at + std::size_t{stride} * height, 0);
  // Bitmap headers store their numbers lowest byte first, so the bytes are written one by one,
  // whatever the order of the machine.
  const auto put32 = [&out](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  put32(2, static_cast<std::uint32_t>(out.size()));
  put32(10, pixels_at);
  put32(14, 40);
  put32(18, width);
  put32(22, height);
  out[26] = 1;                                     // planes
  out[28] = 1;                                     // bits per pixel
  // Palette entries are stored blue, green, red, so this colour has red 0xC0, green 0x80 and blue
  // 0x40. The test that decodes a picture at the cap expects these values in that swapped order.
  out[54] = 0x40, out[55] = 0x80, out[56] = 0xC0;  // colour 0; colour 1 stays black
  return out;
}

// An icon file around one picture: PNG bytes, or a bitmap file whose
// information header and rows it takes (twice as high, with a clear mask).
std::vector<std::uint8_t> icon_of(const std::vector<std::uint8_t>& picture) {
  std::vector<std::uint8_t> image = picture;
  if (picture.size() > 2 && picture[0] == 'B' && picture[1] == 'M') {
    // An icon holds a bitmap without its 14-byte file header, so the width moves from offset 18 to
    // 4 and the height from 22 to 8.
    image.assign(picture.begin() + 14, picture.end());
    const std::uint32_t width = image[4] | (image[5] << 8) | (image[6] << 16) | (image[7] << 24);
    const std::uint32_t height = image[8] | (image[9] << 8) | (image[10] << 16) | (image[11] << 24);
    // In an icon the height counts the colour rows and the mask rows together. The file's height
    // must be read before it is overwritten, since the size of the mask below is worked out from
    // the single height.
    const std::uint32_t twice = height * 2;
    for (int i = 0; i < 4; ++i) image[8 + i] = static_cast<std::uint8_t>(twice >> (8 * i));
    // The mask has one bit per pixel in rows padded to 4 bytes, and a zero bit means opaque. For
    // 4000 x 4001 it adds 500*4001 = 2,000,500 bytes.
    image.resize(image.size() + std::size_t{(width + 31) / 32 * 4} * height, 0);
  }
  // A 6-byte file header, then the start of the one 16-byte entry. A size byte of 0 stands for
  // 256, so the entry's size can differ from that of the picture inside, as it does for the large
  // icons tested below.
  std::vector<std::uint8_t> out = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0};  // one entry, "256 x 256"
  const auto size = static_cast<std::uint32_t>(image.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  // 6 + 16 = 22: the picture follows straight after the only entry.
  out.insert(out.end(), {22, 0, 0, 0});  // where the picture starts
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

// What ffprobe, which knows nothing of the declared type, makes of a
// picture's bytes, as the MIME type that names them.
std::string probed_mime(const fs::path& dir, const std::vector<std::uint8_t>& bytes) {
  // The neutral extension gives ffprobe no hint, so the answer rests on the bytes. The file is
  // overwritten on each call.
  const auto file = dir / "probed.bin";
  test::write_file(file, std::string(bytes.begin(), bytes.end()));
  const auto format =
      run_ok({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0", file.string()});
  // ffprobe ends its answer with a line break, so the keys carry one too. A format missing here
  // comes back with an "unknown: " prefix, which makes the failed comparison show what was found.
  const std::map<std::string, std::string> mime = {
      {"png_pipe\n", "image/png"}, {"jpeg_pipe\n", "image/jpeg"}, {"gif\n", "image/gif"},
      {"bmp_pipe\n", "image/bmp"}, {"webp_pipe\n", "image/webp"}, {"ico\n", "image/vnd.microsoft.icon"}};
  const auto found = mime.find(format);
  return found == mime.end() ? "unknown: " + format : found->second;
}

// The picture goes the way a download's cover goes: its type from the text
// it came with, then prepared, then into a file's tag, and is read back from
// there by TagLib.
TEST_F(CoverPictures, TheBytesDecideTheStoredTypeWhateverTypeCameWithThem) {
  const auto mp3 = dir_.path() / "silence.mp3";
  ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "0.2", "-c:a", "libmp3lame", mp3.string()});
  // Each kind is made once and shared by the cases, which look it up by name with at(); a kind
  // misspelt in the table below throws instead of testing empty bytes.
  const std::map<std::string, std::vector<std::uint8_t>> kinds = {
      {"png", bytes_of(convert("q.png", {}))},
      {"jpeg", bytes_of(convert("q.jpg", {}))},
      {"gif", bytes_of(convert("q.gif", {}))},
      {"bmp", bytes_of(convert("q.bmp", {"-pix_fmt", "bgr24"}))},
      {"ico", bytes_of(convert("q.ico", {"-c:v", "bmp", "-pix_fmt", "bgra"}))},
      {"png ico", bytes_of(convert("png.ico", {"-c:v", "png", "-pix_fmt", "rgba"}))},
      {"webp", bytes_of(convert("q.webp", {"-c:v", "libwebp", "-lossless", "1"}))},
      {"text", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}},
  };
  struct Case {
    std::string kind;
    std::optional<std::string> sent;
    std::string stored;
    // Whether the stored bytes must differ from those sent. This catches a JPEG that was
    // needlessly encoded again, which the stored type alone would not reveal.
    bool converted;
  };
  const Case cases[] = {
      {"ico", "ico", "image/jpeg", true},
      {"ico", "image/x-icon", "image/jpeg", true},
      {"ico", "image/vnd.microsoft.icon", "image/jpeg", true},
      {"ico", "application/octet-stream", "image/jpeg", true},
      {"png ico", "image/x-icon", "image/jpeg", true},
      {"bmp", "application/octet-stream", "image/jpeg", true},
      {"bmp", "image/jpeg", "image/jpeg", true},
      {"bmp", "image/png", "image/jpeg", true},
      {"webp", "application/octet-stream", "image/jpeg", true},
      {"webp", std::nullopt, "image/jpeg", true},
      {"webp", "image/gif", "image/jpeg", true},
      {"png", "application/octet-stream", "image/png", false},
      {"png", "image/webp", "image/png", false},
      {"jpeg", "application/octet-stream", "image/jpeg", false},
      {"jpeg", "image/webp", "image/jpeg", false},
      {"jpeg", "image/png", "image/jpeg", false},
      {"gif", "application/octet-stream", "image/gif", false},
      {"gif", "image/jpeg", "image/gif", false},
      // Bytes of no known kind keep what their type text says.
      {"text", "application/octet-stream", "image/jpeg", false},
      {"text", "image/webp", "image/webp", false},
  };
  for (const auto& c : cases) {
    const std::string label = c.kind + " sent as " + c.sent.value_or("(nothing)");
    const auto& sent_bytes = kinds.at(c.kind);
    const auto file = dir_.path() / "tagged.mp3";
    // Each case starts from a fresh copy of the untagged file. Tagging the same file again could
    // leave earlier covers in it and break the check for exactly one picture frame.
    fs::copy_file(mp3, file, fs::copy_options::overwrite_existing);
    const auto picture = prepare_cover_picture({sent_bytes, cover_mime_type(c.sent)});
    ASSERT_TRUE(write_track_tags(file, std::nullopt, std::nullopt, std::nullopt, picture)) << label;

    TagLib::MPEG::File mpeg(file.c_str());
    ASSERT_TRUE(mpeg.hasID3v2Tag()) << label;
    const auto& frames = mpeg.ID3v2Tag()->frameListMap()["APIC"];
    ASSERT_EQ(frames.size(), 1u) << label;
    // The frame belongs to the tag inside mpeg, so apic is valid only as long as that object
    // lives. The cast is needed because the list holds pointers to the general frame type.
    const auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frames.front());
    ASSERT_NE(apic, nullptr) << label;
    const auto data = apic->picture();
    const std::vector<std::uint8_t> stored(data.begin(), data.end());
    EXPECT_EQ(apic->mimeType().to8Bit(true), c.stored) << label;
    EXPECT_EQ(stored != sent_bytes, c.converted) << label;
    // The plain text is no picture, so ffprobe would fail on it and run_ok would fail the test
    // with it.
    if (c.kind != "text") {
      EXPECT_EQ(probed_mime(dir_.path(), stored), c.stored) << label;
    }
  }
}

// The limit on pixels is 16,000,000: 4000 x 4000 is still converted, while 4001 x 4000, with
// 16,004,000, is not. What is left alone keeps its bytes, but its type is still taken from them,
// as the icons and the JPEG sent under another type show.
TEST_F(CoverPictures, OverSixteenMegapixelsOrSixteenMegabytesIsStoredAsItCame) {
  const auto big_png = dir_.path() / "big.png";
  // 36 million pixels, wrapped below in an icon whose entry says 256 x 256. It is left alone only
  // if its size is taken from the PNG itself and not from the icon's entry.
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=6000x6000", "-frames:v", "1", "-pix_fmt", "rgba", big_png.string()});
  const auto wide_webp = dir_.path() / "wide.webp";
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=4000x4002", "-frames:v", "1", "-c:v", "libwebp", "-lossless", "1",
          wide_webp.string()});
  const auto bomb = bytes_of(fs::path(MELVRA_TEST_FIXTURES_DIR) / "cover-jpeg-bomb.jpg");
  std::vector<std::uint8_t> long_bmp = bytes_of(convert("q.bmp", {"-pix_fmt", "bgr24"}));
  // Zeros after a valid 32 x 32 bitmap bring it to one byte over the limit. Its pixel count is far
  // below the other limit, so only the length in bytes can keep it from being converted.
  long_bmp.resize(kMaxCoverBytes + 1);

  // Each pair holds the picture as sent and the type it must be stored with.
  const std::pair<CoverPicture, std::string> as_they_came[] = {
      {{one_bit_bmp(4001, 4000), "image/bmp"}, "image/bmp"},
      {{icon_of(one_bit_bmp(4000, 4001)), "image/x-icon"}, "image/vnd.microsoft.icon"},
      {{icon_of(bytes_of(big_png)), "image/jpeg"}, "image/vnd.microsoft.icon"},
      {{bytes_of(wide_webp), "image/webp"}, "image/webp"},
      // A small JPEG that declares 6324 x 6324: JPEG is never decoded.
      {{bomb, "image/webp"}, "image/jpeg"},
      {{long_bmp, "image/bmp"}, "image/bmp"},
  };
  for (const auto& [picture, mime] : as_they_came) {
    const auto prepared = prepare_cover_picture(picture);
    // Compared inside EXPECT_TRUE so that a failure prints this short message and not the contents
    // of two large buffers.
    EXPECT_TRUE(prepared.bytes == picture.bytes) << mime << " of " << picture.bytes.size() << " bytes: converted";
    EXPECT_EQ(prepared.mime, mime) << picture.bytes.size() << " bytes";
  }

  // At the cap the picture does become JPEG, whole.
  const auto at_cap = prepare_cover_picture({one_bit_bmp(4000, 4000), "image/bmp"});
  ASSERT_EQ(at_cap.mime, "image/jpeg");
  const auto decoded = fw::decode_image(at_cap.bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 4000u);
  EXPECT_EQ(decoded->height, 4000u);
  // The first pixel must be colour 0 of one_bit_bmp, whose palette holds it as blue, green, red.
  // The tolerance of 8 allows for JPEG loss.
  EXPECT_NEAR(decoded->rgba[0], 0xC0, 8);
  EXPECT_NEAR(decoded->rgba[1], 0x80, 8);
  EXPECT_NEAR(decoded->rgba[2], 0x40, 8);
}

// Three covers of 16 megapixels prepared at once take no more memory than
// one: they are decoded one after the other.
TEST_F(CoverPictures, CoversAreDecodedOneAtATime) {
  const auto bmp = one_bit_bmp(4000, 4000);
  // The memory cap is set in a child process, so it does not stay in force for the tests that run
  // afterwards.
  const auto ended = test::in_child([&bmp] {
    constexpr int kCovers = 3;
    std::array<CoverPicture, kCovers> results;
    // Counts the three threads and the main one. It opens once every thread has been started and
    // holds its own copy of the bitmap, so neither thread stacks nor copies count against the cap
    // set afterwards.
    std::latch ready(kCovers + 1);
    // Holds the threads back until the cap is in place, then releases them together so that their
    // decodes would overlap if nothing kept them apart.
    std::latch go(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCovers; ++i) {
      threads.emplace_back([&, i] {
        CoverPicture picture{bmp, "image/bmp"};
        ready.count_down();
        go.wait();
        // Each thread writes to its own slot and the results are read after the joins, so the
        // array needs no lock.
        results[i] = prepare_cover_picture(std::move(picture));
      });
    }
    ready.arrive_and_wait();
    // One decode of 16 megapixels holds 64 MB of pixels; two would not fit.
    if (!test::cap_address_space_growth(std::size_t{96} << 20)) return false;
    go.count_down();
    for (auto& thread : threads) thread.join();
    // A cover that could not be decoded for lack of memory would not come back as JPEG, so
    // checking the types is enough.
    return std::ranges::all_of(results, [](const CoverPicture& p) { return p.mime == "image/jpeg"; });
  });
  EXPECT_EQ(ended, "");
}

// ---- tags -------------------------------------------------------------------

struct Probe {
  std::map<std::string, std::string> tags;  // lower-cased names
  int pictures = 0;
};

// Gathers the tags of the container and of the audio streams into one map, because formats differ
// in where they keep them: Ogg files carry theirs on the stream. If a name occurs in both, the
// stream's value wins.
Probe ffprobe(const fs::path& file) {
  const auto out =
      run_ok({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", file.string()});
  Probe probe;
  // With exceptions turned off, output that is not JSON comes back as a discarded value. It is
  // then reported along with the text itself, and the caller gets an empty Probe.
  const auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded()) {
    ADD_FAILURE() << "ffprobe said: " << out;
    return probe;
  }
  auto take = [&probe](const nlohmann::json& tags) {
    for (const auto& [key, value] : tags.items()) {
      std::string lower = key;
      // Names differ in case between formats, so they are lowered for the lookups. The parameter
      // is unsigned char because std::tolower is undefined for negative values.
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      probe.tags[lower] = value.get<std::string>();
    }
  };
  take(json["format"].value("tags", nlohmann::json::object()));
  for (const auto& stream : json["streams"]) {
    // An embedded cover appears as a stream of its own and may have a title too. Its tags are left
    // out so that they cannot replace those of the song.
    if (stream["codec_type"] == "audio") take(stream.value("tags", nlohmann::json::object()));
    if (stream.value("disposition", nlohmann::json::object()).value("attached_pic", 0) == 1) ++probe.pictures;
  }
  return probe;
}

// Hashes the compressed packets as they are, without decoding them. Mapping only the audio leaves
// out the cover's stream, so adding tags or a picture must not change the result.
std::string audio_md5(const fs::path& file) {
  return run_ok(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map", "0:a", "-c", "copy", "-f", "md5", "-"});
}

class TagWriting : public ::testing::Test {
 protected:
  // One second of tone in the given container and codec.
  fs::path audio(const std::string& name, std::vector<std::string> options) {
    auto out = dir_.path() / name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(out.string());
    ffmpeg(args);
    return out;
  }
  // A small picture of the given kind ("png", "gif").
  CoverPicture cover(const std::string& kind) {
    // The kind serves both as the file extension and as the second half of the MIME type, so it
    // must be a word that is right for both; "jpg" would give a type that is not the proper one.
    const auto file = dir_.path() / ("c." + kind);
    ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", file.string()});
    return {bytes_of(file), "image/" + kind};
  }

  test::TempHome dir_;
};

TEST_F(TagWriting, EveryFormatTakesTagsAndCoverAndKeepsItsAudio) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
  };
  // For WAV, bitexact keeps ffmpeg from adding a note about itself, so the file starts without
  // such a tag.
  const Case cases[] = {
      {"a.mp3", {"-c:a", "libmp3lame"}}, {"a.flac", {"-c:a", "flac"}},
      {"a.ogg", {"-c:a", "libvorbis"}},  {"a.opus", {"-c:a", "libopus"}},
      {"a.m4a", {"-c:a", "aac"}},        {"a.wav", {"-c:a", "pcm_s16le", "-fflags", "+bitexact"}},
  };
  const auto png = cover("png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = audio(c.name, c.options);
    // Must be taken before the write, which changes the file in place.
    const auto audio_before = audio_md5(file);

    // The title has a letter outside ASCII, so a writer or reader that mixes up text encodings
    // fails here.
    ASSERT_TRUE(write_track_tags(file, "Tïtle", "Artist", "Album", png));

    TagLib::FileRef ref(file.c_str());
    ASSERT_FALSE(ref.isNull());
    EXPECT_EQ(ref.tag()->title().to8Bit(true), "Tïtle");
    EXPECT_EQ(ref.tag()->artist().to8Bit(true), "Artist");
    EXPECT_EQ(ref.tag()->album().to8Bit(true), "Album");

    const auto read = read_track_metadata(file);
    ASSERT_TRUE(read) << read.error();
    // A PNG is stored without being encoded again, so the data URI must hold exactly the bytes
    // that were passed in.
    EXPECT_EQ(read->cover, "data:image/png;base64," + core::base64_encode(png.bytes));

    const auto probe = ffprobe(file);
    // A missing tag is compared as an empty text, because at() would throw and end the test before
    // the other formats had their turn.
    EXPECT_EQ(probe.tags.count("title") ? probe.tags.at("title") : "", "Tïtle");
    EXPECT_EQ(probe.tags.count("artist") ? probe.tags.at("artist") : "", "Artist");
    EXPECT_EQ(probe.tags.count("album") ? probe.tags.at("album") : "", "Album");
    EXPECT_EQ(probe.pictures, 1);

    EXPECT_EQ(audio_md5(file), audio_before);
  }
}

TEST_F(TagWriting, BlankValuesKeepTheFieldAndCoversAreAdded) {
  const auto file = audio("a.flac", {"-c:a", "flac", "-metadata", "title=Old", "-metadata", "album=Kept"});
  const auto png = cover("png");
  // A title of nothing but spaces counts as blank and leaves "Old" in place. The artist has real
  // text, so it is stored with its outer spaces untouched.
  ASSERT_TRUE(write_track_tags(file, "   ", " spaced ", std::nullopt, png));
  // An empty text and no value at all must have the same effect: the field stays as it is.
  ASSERT_TRUE(write_track_tags(file, "", std::nullopt, "", cover("gif")));

  TagLib::FileRef ref(file.c_str());
  EXPECT_EQ(ref.tag()->title().to8Bit(true), "Old");
  EXPECT_EQ(ref.tag()->artist().to8Bit(true), " spaced ");
  EXPECT_EQ(ref.tag()->album().to8Bit(true), "Kept");
  // The first picture stays first; the second joins it.
  EXPECT_EQ(read_track_metadata(file)->cover, "data:image/png;base64," + core::base64_encode(png.bytes));
  EXPECT_EQ(ffprobe(file).pictures, 2);
}

TEST_F(TagWriting, AnMp3WithoutTagsGetsOneAndAnOtherTagIsUsedWhenPresent) {
  // Without an ID3v2 block and without the Xing information frame, the file is nothing but audio
  // frames, so the writer has no tag to start from.
  const auto bare = audio("bare.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "0", "-write_xing", "0"});
  ASSERT_TRUE(write_track_tags(bare, "T", "A", "B", std::nullopt));
  {
    TagLib::MPEG::File mpeg(bare.c_str());
    ASSERT_TRUE(mpeg.hasID3v2Tag());
    EXPECT_EQ(mpeg.ID3v2Tag()->title().to8Bit(true), "T");
  }

  // Only an ID3v1 tail: the values go there, and no ID3v2 block appears.
  const auto v1 = audio("v1.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "0"});
  {
    std::string tail = "TAG";
    // Title, artist and album take 30 bytes each, filled up with zeros: "Old" is followed by 27 of
    // them.
    for (const std::string field : {"Old", "Someone", ""}) tail += field + std::string(30 - field.size(), '\0');
    // Four bytes of year, 30 of comment and one of genre, where 0xff means none. Together with the
    // marker that makes 3 + 90 + 34 + 1 = 128 bytes, the fixed size at which readers look for this
    // tag at the end of a file.
    tail += std::string(4 + 30, '\0') + "\xff";
    // The temporary stream is closed at the end of this statement, so the tail is on disk before
    // the hash below reads the file.
    std::ofstream(v1, std::ios::binary | std::ios::app) << tail;
  }
  const auto audio_before = audio_md5(v1);
  // ID3v1 has no field for a picture. The call must still succeed, and must not create an ID3v2
  // block just to hold the cover.
  ASSERT_TRUE(write_track_tags(v1, "New", std::nullopt, std::nullopt, cover("png")));
  TagLib::MPEG::File mpeg(v1.c_str());
  EXPECT_FALSE(mpeg.hasID3v2Tag());
  ASSERT_TRUE(mpeg.hasID3v1Tag());
  EXPECT_EQ(mpeg.ID3v1Tag()->title().to8Bit(true), "New");
  EXPECT_EQ(mpeg.ID3v1Tag()->artist().to8Bit(true), "Someone");
  EXPECT_EQ(audio_md5(v1), audio_before);
}

TEST_F(TagWriting, FailuresNameNoPathUnderOurFolder) {
  // The folder's name is the word the checks search for, so an error message that quotes the path
  // is caught by it.
  const auto folder = dir_.path() / "melvra" / "audio";
  fs::create_directories(folder);
  const auto not_audio = folder / "x.mp3";
  test::write_file(not_audio, "this is not audio at all");
  const auto missing = folder / "gone.flac";
  // One file exists but holds no audio and the other does not exist, so both ways of failing to
  // open are covered.
  for (const auto& file : {not_audio, missing}) {
    const auto done = write_track_tags(file, "T", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(done) << file;
    EXPECT_THAT(done.error(), Not(HasSubstr("melvra"))) << done.error();
    EXPECT_THAT(done.error(), Not(HasSubstr(file.filename().string()))) << done.error();
  }
  EXPECT_EQ(test::read_file(not_audio), "this is not audio at all");

  // A file it cannot write keeps what it had.
  const auto locked = audio("locked.ogg", {"-c:a", "libvorbis"});
  fs::permissions(locked, fs::perms::owner_read);
  // Root may write to a file whatever its permission bits say, so the refusal can be expected only
  // from an ordinary user.
  if (::geteuid() != 0) {
    const auto done = write_tags_with_cover_job(locked, "T", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), HasSubstr("could not be written"));
  }
}

// ---- ASF headers ---------------------------------------------------------------

const fs::path kFixtures = MELVRA_TEST_FIXTURES_DIR;

// Where the object with this GUID starts in an ASF file's bytes.
std::size_t asf_object(const std::string& bytes, std::string_view guid) {
  const auto at = bytes.find(guid);
  EXPECT_NE(at, std::string::npos);
  // If the object is missing, the failure is already recorded. Returning 0 instead of npos keeps
  // the offsets added to it later from running far outside the buffer.
  return at == std::string::npos ? 0 : at;
}

// Overwrites bytes in place, lowest first, and never lengthens the text, so at + width must lie
// within it. Bits beyond the width are dropped.
void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

std::uint64_t get_le(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  // Starts at the highest byte, so 34 12 read with width 2 gives 0x1234. The cast keeps a byte
  // above 0x7F from being extended with its sign and spoiling the higher bits.
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The length of 16 is spelled out in these four constants because the GUIDs contain zero bytes.
// Taken as a plain C string, this one would end after 10 bytes.
constexpr std::string_view kContentDescription("\x33\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
constexpr std::string_view kExtendedDescription("\x40\xA4\xD0\xD2\x07\xE3\xD2\x11\x97\xF0\x00\xA0\xC9\x5E\xA8\x50", 16);
constexpr std::string_view kHeaderExtension("\xB5\x03\xBF\x5F\x2E\xA9\xCF\x11\x8E\xE3\x00\xC0\x0C\x20\x53\x65", 16);
constexpr std::string_view kMetadataLibrary("\x94\x1C\x23\x44\x98\x94\xD1\x49\xA1\x41\x1D\x13\x4E\x45\x70\x54", 16);

// Files that a fuzzer found: the tag library's ASF reader believed their
// counts and lengths and spent seconds and hundreds of megabytes on them.
TEST_F(TagWriting, HostileAsfHeadersAreRefusedBeforeTheTagReaderSeesThem) {
  for (const char* name : {"tags-asf-slow.wma", "tags-asf-slow-2.wma"}) {
    const auto file = dir_.path() / name;
    fs::copy_file(kFixtures / name, file);
    // Kept so that the end of the loop can prove that a refused write left the file as it was.
    const auto before = test::read_file(file);
    // The 32 MiB cap in a child process turns a reader that reserves memory for false counts into
    // a failure of this test, without putting the test program itself at risk.
    const auto ended = test::in_child([&file] {
      if (!test::cap_address_space_growth(std::size_t{32} << 20)) return false;
      const auto read = read_track_metadata(file);
      const auto written = write_track_tags(file, "T", std::nullopt, std::nullopt, std::nullopt);
      return !read && read.error().starts_with("Failed to open file: ") && !written;
    });
    EXPECT_EQ(ended, "") << name;
    EXPECT_TRUE(test::read_file(file) == before) << name << ": the file changed";
  }
}

TEST_F(TagWriting, AnAsfFileIsReadAndWrittenOnlyWhileItsHeaderHoldsTogether) {
  // Genre is not among the fixed fields of the content description, so it needs the extended one,
  // which the patches below damage.
  const auto wma = audio(
      "a.wma", {"-c:a", "wmav2", "-metadata", "title=Old", "-metadata", "artist=Someone", "-metadata", "genre=Tango"});
  const auto first = read_track_metadata(wma);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->artist, "Someone");
  // Written by the tag library itself: a header extension with its metadata
  // objects joins the header.
  ASSERT_TRUE(write_track_tags(wma, "New", std::nullopt, "Album", std::nullopt));
  const auto again = read_track_metadata(wma);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->title, "New");
  EXPECT_EQ(again->artist, "Someone");
  EXPECT_EQ(again->album, "Album");
  EXPECT_EQ(ffprobe(wma).tags["album"], "Album");

  // Read after the write, because the header extension with its metadata library is there only
  // once the tag library has saved the file.
  const std::string sound = test::read_file(wma);
  const auto description = asf_object(sound, kContentDescription);
  const auto extended = asf_object(sound, kExtendedDescription);
  const auto extension = asf_object(sound, kHeaderExtension);
  const auto library = asf_object(sound, kMetadataLibrary);
  using Patch = std::function<void(std::string&)>;
  // Each patch spoils one number and leaves the file's length alone, so the offsets found above
  // fit every fresh copy. An object starts with a 16-byte GUID and an 8-byte size, so its own data
  // begins at +24. In the extended description that is the attribute count, followed at +26 by the
  // first name's length. The header extension has 18 more reserved bytes, which puts its data size
  // at 24 + 18 = +42.
  const std::pair<std::string, Patch> broken[] = {
      {"header larger than the file", [](std::string& b) { put_le(b, 16, b.size() + 1, 8); }},
      {"one object more than the header holds", [](std::string& b) { put_le(b, 24, get_le(b, 24, 4) + 1, 4); }},
      {"an object past the header's end",
       [&](std::string& b) { put_le(b, extended + 16, get_le(b, extended + 16, 8) + 0x10000, 8); }},
      {"a description text past its object", [&](std::string& b) { put_le(b, description + 24, 0xFFFF, 2); }},
      {"one extended attribute more",
       [&](std::string& b) { put_le(b, extended + 24, get_le(b, extended + 24, 2) + 1, 2); }},
      {"an extended attribute's name past its object", [&](std::string& b) { put_le(b, extended + 26, 0xFFFF, 2); }},
      {"extension data larger than its object",
       [&](std::string& b) { put_le(b, extension + 42, get_le(b, extension + 42, 4) + 1, 4); }},
      {"one library attribute more",
       [&](std::string& b) { put_le(b, library + 24, get_le(b, library + 24, 2) + 1, 2); }},
  };
  for (const auto& [what, patch] : broken) {
    // Starts again from the sound bytes, so each case has a single defect and a refusal can be
    // traced to it.
    std::string bytes = sound;
    patch(bytes);
    const auto file = dir_.path() / "broken.wma";
    test::write_file(file, bytes);
    const auto read = read_track_metadata(file);
    EXPECT_FALSE(read) << what;
    // The error may be read only when the call failed. If the read wrongly succeeded, the EXPECT
    // above has already recorded it.
    if (!read) {
      EXPECT_THAT(read.error(), ::testing::StartsWith("Failed to open file: ")) << what;
    }
    EXPECT_FALSE(write_track_tags(file, "T", std::nullopt, std::nullopt, std::nullopt)) << what;
    EXPECT_TRUE(test::read_file(file) == bytes) << what << ": the file changed";
  }
}

}  // namespace
}  // namespace melvra::modules
