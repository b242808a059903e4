#include "api/error_filter.h"

namespace melvra::api {

namespace {

constexpr std::string_view kFolder = "melvra";

// Characters a path stretch cannot contain.
bool ends_stretch(char c) { return c == ' ' || c == '\n' || c == '(' || c == ')'; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the path start at `i` ("x:\" or "/"), 0 when there is none.
std::size_t start_length(std::string_view run, std::size_t i) {
  if (is_ascii_letter(run[i]) && i + 2 < run.size() && run[i + 1] == ':' && run[i + 2] == '\\') return 3;
  if (run[i] == '/') return 1;
  return 0;
}

// Whether "<sep>melvra<sep>" begins at `i`.
bool folder_at(std::string_view run, std::size_t i) {
  if (i + kFolder.size() + 2 > run.size()) return false;
  if (!is_separator(run[i]) || !is_separator(run[i + kFolder.size() + 1])) return false;
  for (std::size_t k = 0; k < kFolder.size(); ++k)
    if (lower(run[i + 1 + k]) != kFolder[k]) return false;
  return true;
}

// Within one run of characters that may belong to a path, the position where
// the run's match begins, or npos. Every character of a match belongs to the
// same run, and a match always extends to the run's end, so each run holds at
// most one match: the leftmost start whose remainder still holds the folder.
// How few characters the pattern's lazy middle takes cannot change that.
std::size_t match_start(std::string_view run) {
  std::size_t last_folder = std::string_view::npos;
  for (std::size_t i = run.size(); i-- > 0;) {
    if (folder_at(run, i)) {
      last_folder = i;
      break;
    }
  }
  if (last_folder == std::string_view::npos) return std::string_view::npos;
  for (std::size_t i = 0; i < last_folder; ++i) {
    const std::size_t length = start_length(run, i);
    if (length != 0 && i + length <= last_folder) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string sanitize_error_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (ends_stretch(text[pos])) {
      out.push_back(text[pos++]);
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && !ends_stretch(text[end])) ++end;
    const std::string_view run = text.substr(pos, end - pos);
    const std::size_t start = match_start(run);
    out.append(run.substr(0, start));  // the whole run when nothing matches
    pos = end;
  }
  return out;
}

}  // namespace melvra::api
