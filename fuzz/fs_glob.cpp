// The file-system scope's glob matcher and path forms. The input is a
// pattern, a line feed and a path (both the whole input when there is no line
// feed). The matcher must agree with a plain, slow reading of the rules, a
// path escaped as a pattern matches itself and nothing else, and a folder's
// "*" and "**" patterns reach what they say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugins/fs.h"
#include "fuzz_support.h"

namespace {

namespace fs_detail = melvra::fw::plugins::fs_detail;

std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// One pattern character: a literal, "?", "*" or a class.
struct Token {
  enum Kind { literal, one, star, set } kind = literal;
  bool chars[256] = {};
};

// The rules of fs.h read one character at a time: "\" takes the next one
// literally; "[" opens a class up to the first "]" after its first member
// ("!" or "^" first negates it, "a-z" is a range, "\" escapes inside it); an
// unclosed "[" and a "\" at the end are themselves.
std::vector<Token> tokens_of(std::string_view pattern) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < pattern.size();) {
    Token token;
    const char c = pattern[i];
    if (c == '*') {
      token.kind = Token::star;
      ++i;
    } else if (c == '?') {
      token.kind = Token::one;
      ++i;
    } else if (c == '[' && i + 1 < pattern.size()) {
      std::size_t j = i + 1;
      const bool negated = pattern[j] == '!' || pattern[j] == '^';
      if (negated) ++j;
      bool members[256] = {};
      bool closed = false;
      for (bool first = true; j < pattern.size(); first = false) {
        if (pattern[j] == ']' && !first) {
          closed = true;
          break;
        }
        unsigned low = static_cast<unsigned char>(pattern[j]);
        if (low == '\\' && j + 1 < pattern.size()) low = static_cast<unsigned char>(pattern[++j]);
        ++j;
        unsigned high = low;
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
          high = static_cast<unsigned char>(pattern[j + 1]);
          if (high == '\\' && j + 2 < pattern.size()) high = static_cast<unsigned char>(pattern[++j + 1]);
          j += 2;
        }
        for (unsigned k = low; k <= high && k < 256; ++k) members[k] = true;
      }
      if (!closed) {
        token.chars[static_cast<unsigned char>(c)] = true;
        ++i;
      } else {
        token.kind = Token::set;
        for (int k = 0; k < 256; ++k) token.chars[k] = members[k] != negated;
        i = j + 1;
      }
    } else {
      std::size_t at = i;
      if (c == '\\' && i + 1 < pattern.size()) ++at;
      token.chars[static_cast<unsigned char>(pattern[at])] = true;
      i = at + 1;
    }
    out.push_back(token);
  }
  return out;
}

// match[i][j]: the tokens from i on match the name from j on.
bool name_matches(std::string_view pattern, std::string_view name) {
  const auto tokens = tokens_of(pattern);
  std::vector<std::vector<char>> match(tokens.size() + 1, std::vector<char>(name.size() + 1, 0));
  match[tokens.size()][name.size()] = 1;
  for (std::size_t i = tokens.size(); i-- > 0;) {
    for (std::size_t j = name.size() + 1; j-- > 0;) {
      const Token& t = tokens[i];
      if (t.kind == Token::star) {
        match[i][j] = static_cast<char>(match[i + 1][j] || (j < name.size() && match[i][j + 1]));
      } else if (j < name.size()) {
        const bool fits = t.kind == Token::one || t.chars[static_cast<unsigned char>(name[j])];
        match[i][j] = static_cast<char>(fits && match[i + 1][j + 1]);
      }
    }
  }
  return match[0][0] != 0;
}

bool slow_glob_matches(std::string_view pattern, std::string_view path) {
  if (pattern.starts_with('/') != path.starts_with('/')) return false;
  const auto want = parts_of(pattern);
  const auto have = parts_of(path);
  std::vector<std::vector<char>> match(want.size() + 1, std::vector<char>(have.size() + 1, 0));
  match[want.size()][have.size()] = 1;
  for (std::size_t i = want.size(); i-- > 0;) {
    for (std::size_t j = have.size() + 1; j-- > 0;) {
      if (want[i] == "**") {
        match[i][j] = static_cast<char>(match[i + 1][j] || (j < have.size() && match[i][j + 1]));
      } else if (j < have.size()) {
        match[i][j] = static_cast<char>(match[i + 1][j + 1] && name_matches(want[i], have[j]));
      }
    }
  }
  return match[0][0] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Longer inputs say nothing new and only make the slow reading slower.
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto feed = text.find('\n');
  const std::string_view pattern = text.substr(0, feed);
  const std::string_view path = feed == std::string_view::npos ? text : text.substr(feed + 1);

  FUZZ_CHECK(fs_detail::glob_matches(pattern, path) == slow_glob_matches(pattern, path));

  const std::string normal = fs_detail::normalize(path);
  FUZZ_CHECK(fs_detail::normalize(normal) == normal);
  if (!normal.starts_with('/')) return 0;
  // A granted file: itself and nothing else.
  const std::string itself = fs_detail::escape_glob(normal);
  const std::string below = normal == "/" ? "/x" : normal + "/x";
  FUZZ_CHECK(fs_detail::glob_matches(itself, normal));
  FUZZ_CHECK(!fs_detail::glob_matches(itself, below));
  // A granted folder: its direct entries, or everything below it.
  const std::string folder = normal == "/" ? "" : itself;
  FUZZ_CHECK(fs_detail::glob_matches(folder + "/*", below));
  FUZZ_CHECK(!fs_detail::glob_matches(folder + "/*", below + "/y"));
  FUZZ_CHECK(fs_detail::glob_matches(folder + "/**", normal));
  FUZZ_CHECK(fs_detail::glob_matches(folder + "/**", below + "/y"));
  return 0;
}
