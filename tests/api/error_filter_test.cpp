#include "api/error_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace melvra::api {
namespace {

// The filter's pattern as a regular expression, used here only to check the
// hand-written scanner against a regex engine's reading of it.
std::string oracle(const std::string& text) {
  static const std::regex pattern("([a-z]:\\\\|/)[^ \n()]*?[\\\\/]Melvra[\\\\/][^ \n()]*",
                                  std::regex::ECMAScript | std::regex::icase);
  return std::regex_replace(text, pattern, "");
}

TEST(SanitizeErrorText, RemovesPathsThroughTheProductFolder) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"(cannot open C:\Users\ann\Melvra\audio\song.mp3 for writing)", "cannot open  for writing"},
      {R"(cannot open c:\users\ann\melvra\audio\song.mp3 for writing)", "cannot open  for writing"},
      {R"(failed (C:\Users\ann\MELVRA\covers\1.jpg) twice)", "failed () twice"},
      {"io error: /home/ann/melvra/cache/x", "io error: "},
      {"io error: /home/ann/.melvra/cache/x", "io error: /home/ann/.melvra/cache/x"},
      {"io error: /home/ann/melvra2/cache/x", "io error: /home/ann/melvra2/cache/x"},
      {"error sending request for url (https://cdn.example/Melvra/a?b=1): timed out",
       "error sending request for url (https:): timed out"},
      {"no such file", "no such file"},
      {"", ""},
      // Cyrillic user names and messages.
      {"Ошибка: /home/анна/Melvra/файл.mp3 не найден", "Ошибка:  не найден"},
      {R"(Не удалось открыть C:\Users\Анна\Melvra\аудио\трек.flac)", "Не удалось открыть "},
      // Several paths, at the start and the end of the text.
      {"/a/melvra/1 and D:\\x\\Melvra\\2\nthen /b/Melvra/3", " and \nthen "},
      // Mixed separators; a drive followed by '/' matches from the '/' on.
      {R"(see C:\Users/ann\melvra/x.db)", "see "},
      {"see C:/Users/ann/Melvra/x.db", "see C:"},
      // The drive's own '\' cannot be the separator before the folder.
      {R"(at D:\Melvra\x.db)", R"(at D:\Melvra\x.db)"},
      {"at //melvra/x", "at "},
      {"at /melvra/x", "at /melvra/x"},
      {R"(unc \\server\share\Melvra\x)", R"(unc \\server\share\Melvra\x)"},
      // The folder must be a whole segment followed by a separator.
      {"/home/ann/Melvra", "/home/ann/Melvra"},
      {"/home/ann/Melvra/", ""},
      {"/home/ann/xMelvra/y", "/home/ann/xMelvra/y"},
      // Only blanks, line feeds and parentheses end a path; tabs do not.
      {"/a/melvra/b\tc d", " d"},
      {"x(/a/melvra/b)(/c/melvra/d)y", "x()()y"},
      // The leftmost start wins, however early the folder is reached.
      {"prefix/x/melvra/y/melvra/z suffix", "prefix suffix"},
      {"abc:/x/melvra/y", "abc:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_error_text(c.input), c.expected) << c.input;
    EXPECT_EQ(sanitize_error_text(c.input), oracle(std::string(c.input))) << "oracle disagrees on " << c.input;
  }
}

TEST(SanitizeErrorText, AgreesWithTheRegexOnRandomTexts) {
  // Short texts over the characters that matter to the pattern, so that
  // overlapping and nested near-matches occur often.
  static constexpr std::string_view kAlphabet = "/\\:Cc MmELVRAelvra()\nx.";
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 28);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  const std::string_view pieces[] = {"/melvra/", "\\Melvra\\", "c:\\", "/", " "};
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (std::size_t n = length(random); n > 0; --n) {
      if (pick(random) < 4) text += pieces[piece(random)];
      else text.push_back(kAlphabet[pick(random)]);
    }
    ASSERT_EQ(sanitize_error_text(text), oracle(text)) << text;
  }
}

}  // namespace
}  // namespace melvra::api
