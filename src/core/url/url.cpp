// The URL parser proper: a state machine over the input's code points that
// fills a Url record, and the serializer and getters that read it back.
#include "core/url/url.h"

#include <array>
#include <charconv>

#include "core/url/encoding.h"
#include "core/url/host.h"

namespace melvra::core::url {

using detail::EncodeSet;

namespace {

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};

// "file" is special but has no port, so default_port answers nullopt for it just as for an unknown
// scheme; only is_special_scheme tells the two apart.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// Compares exactly, so the scheme has to be in lower case already; step_scheme stores it that way.
bool is_special_scheme(std::string_view scheme) {
  for (const auto& special : kSpecialSchemes) {
    if (special.name == scheme) return true;
  }
  return false;
}

// Past the last code point the machine sees this value once (or more, when a
// state hands the end over to the next state).
constexpr char32_t kEof = 0x110000;

// Why a text is no URL, beside the host's reasons (host.h).
constexpr std::string_view kInvalidUrl = "invalid URL";
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kRelativeWithOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kInvalidPort = "invalid port number";

// Takes raw input, where '|' may stand in for the colon.
bool is_windows_drive_letter(std::u32string_view text) {
  return text.size() == 2 && detail::is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// For stored segments: step_path has turned a leading "C|" of a file URL into "C:" by then, so
// only the colon counts.
bool is_normalized_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && detail::is_ascii_alpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// "C:", "C|", "C:/..." but not "C:x": a drive letter that is a whole segment.
bool starts_with_windows_drive_letter(std::u32string_view rest) {
  if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2))) return false;
  if (rest.size() == 2) return true;
  const char32_t third = rest[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Folds only `text`; `lower` must be given in lower case.
bool ascii_iequals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (detail::ascii_lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

// Path segments are already percent-encoded here, so "%2e" spells a dot too.
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || ascii_iequals(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || ascii_iequals(segment, ".%2e") || ascii_iequals(segment, "%2e.") ||
         ascii_iequals(segment, "%2e%2e");
}

// Browsers ignore tabs and newlines anywhere, and C0 controls and spaces at either end.
std::u32string preprocess(std::string_view input) {
  // Decoding comes first, so the state machine works on code points, and broken bytes take part as
  // U+FFFD instead of failing the parse.
  std::u32string text = detail::utf8_decode(input);
  const auto is_c0_or_space = [](char32_t c) { return c <= 0x20; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_c0_or_space(text[begin])) ++begin;
  while (end > begin && is_c0_or_space(text[end - 1])) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    // Removed here, before any state sees the text, so a newline inside "ht\ntp:" cannot split the
    // scheme. The parser's positions therefore refer to this cleaned text, not to the caller's
    // input.
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& special : kSpecialSchemes) {
    if (special.name == scheme) return special.port;
  }
  return std::nullopt;
}

// Good for one run, since run() moves the result out. The base is only pointed to and has to
// outlive the run, while the input is copied by preprocess.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : input_(preprocess(input)), base_(base) {}

  // The URL, or why the input is none.
  std::expected<Url, std::string_view> run();

 private:
  // A state looks at one code point at a time. When it hands that same code point to the next
  // state, it steps pointer_ back by one, which cancels the increment in run().
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  // Each step either goes on (possibly in another state) or fails the parse,
  // saying why through `fail`.
  bool step(char32_t c);
  // Returns false so that a step can write `return fail(...)`. The text is kept as a view and
  // handed out by run(), so it has to outlive the parser, as the constants here and in host.h do.
  bool fail(std::string_view why) {
    failure_ = why;
    return false;
  }

  bool step_scheme(char32_t c);
  bool step_no_scheme(char32_t c);
  void step_relative(char32_t c);
  bool step_authority(char32_t c);
  bool step_host(char32_t c);
  bool step_port(char32_t c);
  void step_file(char32_t c);
  void step_file_slash(char32_t c);
  bool step_file_host(char32_t c);
  void step_path(char32_t c);

  // Depends on url_.scheme_, so it answers false until the scheme has been stored.
  bool special() const { return is_special_scheme(url_.scheme_); }
  bool special_slash(char32_t c) const { return c == '/' || (c == '\\' && special()); }
  // Text after the current code point. At the end of input `from` is one past the size, where
  // substr would throw, hence the test.
  std::u32string_view remaining() const {
    const auto from = static_cast<std::size_t>(pointer_ + 1);
    return from <= input_.size() ? std::u32string_view(input_).substr(from) : std::u32string_view{};
  }
  // Includes the current code point. pointer_ must lie between 0 and the input size; at the size
  // the result is empty.
  std::u32string_view rest_from_pointer() const {
    return std::u32string_view(input_).substr(static_cast<std::size_t>(pointer_));
  }
  // Needs a base. The states that get here are entered through step_no_scheme, which refuses a
  // null base, or after step_scheme has checked for one.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void shorten_path();
  // Sets an empty string rather than leaving the query unset: a bare "?" is thus kept by href(),
  // an inherited query is dropped, and the query state may dereference the optional.
  // start_fragment does the same for the fragment.
  void start_query() {
    url_.query_ = std::string{};
    state_ = State::query;
  }
  void start_fragment() {
    url_.fragment_ = std::string{};
    state_ = State::fragment;
  }

  const std::u32string input_;
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  // Signed because step_scheme rewinds it to -1, which run() then raises to 0.
  std::ptrdiff_t pointer_ = 0;
  // Code points collected for the component being read.
  std::u32string buffer_;
  bool at_sign_seen_ = false;
  // True between '[' and ']', where a ':' belongs to an IPv6 address and does not start the port.
  bool inside_brackets_ = false;
  // Stays set across several '@', so only the first ':' splits the userinfo: "a:b:c@" gives user
  // "a" and password "b%3Ac".
  bool password_token_seen_ = false;
  // The reason reported if a step returns false without calling fail().
  std::string_view failure_ = kInvalidUrl;
};

std::expected<Url, std::string_view> Parser::run() {
  const auto size = static_cast<std::ptrdiff_t>(input_.size());
  for (;; ++pointer_) {
    const char32_t c = pointer_ < size ? input_[static_cast<std::size_t>(pointer_)] : kEof;
    if (!step(c)) return std::unexpected(failure_);
    // Checked before the increment. A step that consumed the last code point leaves the pointer at
    // size - 1, so kEof still follows; a step that moved back at the end gets kEof again in its
    // new state.
    if (pointer_ >= size) break;
  }
  return std::move(url_);
}

bool Parser::step(char32_t c) {
  switch (state_) {
    case State::scheme_start:
      if (detail::is_ascii_alpha(c)) {
        buffer_ += detail::ascii_lower(c);
        state_ = State::scheme;
      } else {
        state_ = State::no_scheme;
        --pointer_;
      }
      return true;

    case State::scheme:
      return step_scheme(c);

    case State::no_scheme:
      return step_no_scheme(c);

    case State::special_relative_or_authority:
      // The scheme equals the base's. With "//" the input names its own host; otherwise "http:x"
      // is read as a path relative to the base.
      if (c == '/' && remaining().starts_with(U'/')) {
        state_ = State::special_authority_ignore_slashes;
        ++pointer_;
      } else {
        state_ = State::relative;
        --pointer_;
      }
      return true;

    case State::path_or_authority:
      if (c == '/') {
        state_ = State::authority;
      } else {
        state_ = State::path;
        --pointer_;
      }
      return true;

    case State::relative:
      step_relative(c);
      return true;

    case State::relative_slash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::special_authority_ignore_slashes;
      } else if (c == '/') {
        state_ = State::authority;
      } else {
        // One slash only: "/x" keeps the base's user, host and port, while its path and query are
        // not copied.
        copy_authority_from_base();
        state_ = State::path;
        --pointer_;
      }
      return true;

    case State::special_authority_slashes:
      state_ = State::special_authority_ignore_slashes;
      if (c == '/' && remaining().starts_with(U'/')) {
        ++pointer_;
      } else {
        --pointer_;
      }
      return true;

    case State::special_authority_ignore_slashes:
      if (c != '/' && c != '\\') {
        state_ = State::authority;
        --pointer_;
      }
      return true;

    case State::authority:
      return step_authority(c);

    case State::host:
      return step_host(c);

    case State::port:
      return step_port(c);

    case State::file:
      step_file(c);
      return true;

    case State::file_slash:
      step_file_slash(c);
      return true;

    case State::file_host:
      return step_file_host(c);

    case State::path_start:
      if (special()) {
        state_ = State::path;
        if (c != '/' && c != '\\') --pointer_;
      } else if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c != kEof) {
        state_ = State::path;
        // A slash is consumed because segments are stored without it; any other code point is the
        // first of the segment and has to be read again.
        if (c != '/') --pointer_;
      }
      return true;

    case State::path:
      step_path(c);
      return true;

    case State::opaque_path:
      // An opaque path is kept as one text: slashes and dot segments have no meaning in it.
      if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c != kEof) {
        detail::append_percent_encoded(url_.opaque_path_text_, c, EncodeSet::c0_control);
      }
      return true;

    case State::query:
      if (c == '#') {
        start_fragment();
      } else if (c != kEof) {
        detail::append_percent_encoded(*url_.query_, c, special() ? EncodeSet::special_query : EncodeSet::query);
      }
      return true;

    case State::fragment:
      if (c != kEof) detail::append_percent_encoded(*url_.fragment_, c, EncodeSet::fragment);
      return true;
  }
  return false;
}

bool Parser::step_scheme(char32_t c) {
  if (detail::is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
    buffer_ += detail::ascii_lower(c);
    return true;
  }
  if (c != ':') {
    // Not a scheme after all: read the whole input again as a relative URL.
    buffer_.clear();
    state_ = State::no_scheme;
    pointer_ = -1;
    return true;
  }
  // The buffer holds only ASCII letters, digits, '+', '-' and '.', so narrowing to char loses
  // nothing.
  for (const char32_t ch : buffer_) url_.scheme_ += static_cast<char>(ch);
  buffer_.clear();
  // Has to come before the special() tests: "file" is special too, but has states of its own.
  if (url_.scheme_ == "file") {
    state_ = State::file;
  } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
    state_ = State::special_relative_or_authority;
  } else if (special()) {
    state_ = State::special_authority_slashes;
  } else if (remaining().starts_with(U'/')) {
    state_ = State::path_or_authority;
    ++pointer_;
  } else {
    // No slash after the colon, as in "mailto:x": the rest is opaque text without host or
    // segments.
    url_.opaque_path_ = true;
    state_ = State::opaque_path;
  }
  return true;
}

bool Parser::step_no_scheme(char32_t c) {
  // Tested first, because everything below dereferences the base.
  if (base_ == nullptr) return fail(kRelativeWithoutBase);
  if (base_->opaque_path_ && c != '#') return fail(kRelativeWithOpaqueBase);
  if (base_->opaque_path_) {
    // Only a fragment can be added to "mailto:x" or "data:...".
    url_.scheme_ = base_->scheme_;
    url_.opaque_path_ = true;
    url_.opaque_path_text_ = base_->opaque_path_text_;
    url_.query_ = base_->query_;
    start_fragment();
  } else {
    state_ = base_->scheme_ == "file" ? State::file : State::relative;
    // The next state has to see this code point itself, since it may be a slash, '?' or '#'.
    --pointer_;
  }
  return true;
}

void Parser::step_relative(char32_t c) {
  url_.scheme_ = base_->scheme_;
  if (special_slash(c)) {
    state_ = State::relative_slash;
    return;
  }
  copy_authority_from_base();
  url_.path_ = base_->path_;
  url_.query_ = base_->query_;
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != kEof) {
    // A new path replaces the base's last segment and its query: "x" against "/a/b?q" shortens the
    // path to "/a" and ends as "/a/x".
    url_.query_.reset();
    shorten_path();
    state_ = State::path;
    --pointer_;
  }
}

bool Parser::step_authority(char32_t c) {
  if (c == '@') {
    // Everything up to the last '@' is userinfo; earlier ones belong to it.
    if (at_sign_seen_) buffer_.insert(0, U"%40");
    at_sign_seen_ = true;
    // With "a@b@h" the second '@' finds "%40b" in the buffer, so the user becomes "a%40b". '%' is
    // not in the userinfo set, so the inserted "%40" is not encoded again.
    for (const char32_t ch : buffer_) {
      if (ch == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      detail::append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_, ch,
                                     EncodeSet::userinfo);
    }
    buffer_.clear();
    return true;
  }
  // The buffer now holds host and port, read too far as possible userinfo. With "h" buffered and
  // the slash at index 12, the pointer goes back to 10 and run() moves it on to 'h' at 11.
  if (c == kEof || special_slash(c) || c == '?' || c == '#') {
    // Userinfo needs a host after it, whatever the scheme. Without an '@' the decision is left to
    // step_host, which accepts an empty host for some URLs.
    if (at_sign_seen_ && buffer_.empty()) return fail(detail::kEmptyHost);
    // Give the host back to the host state.
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::host;
    return true;
  }
  buffer_ += c;
  return true;
}

bool Parser::step_host(char32_t c) {
  const bool host_ends = c == kEof || special_slash(c) || c == '?' || c == '#';
  if ((c == ':' && !inside_brackets_) || host_ends) {
    // The terminator is read again by path_start, whereas a ':' is consumed here.
    if (host_ends) --pointer_;
    if (buffer_.empty() && (c == ':' || special())) return fail(detail::kEmptyHost);
    std::string text;
    for (const char32_t ch : buffer_) detail::append_utf8(text, ch);
    // Special schemes get the domain and IPv4 rules; the others keep their host as opaque text
    // unless it is in brackets.
    auto host = detail::parse_host(text, !special());
    if (!host) return fail(host.error());
    url_.host_ = std::move(*host);
    buffer_.clear();
    state_ = c == ':' ? State::port : State::path_start;
    return true;
  }
  if (c == '[') inside_brackets_ = true;
  if (c == ']') inside_brackets_ = false;
  buffer_ += c;
  return true;
}

bool Parser::step_port(char32_t c) {
  if (detail::is_ascii_digit(c)) {
    buffer_ += c;
    return true;
  }
  if (c != kEof && !special_slash(c) && c != '?' && c != '#') return fail(kInvalidPort);
  if (!buffer_.empty()) {
    std::uint32_t port = 0;
    for (const char32_t digit : buffer_) {
      port = port * 10 + (digit - '0');
      // Checked after every digit, so the value is at most 65535 before the next multiplication
      // and a long run of digits cannot overflow it.
      if (port > 65535) return fail(kInvalidPort);
    }
    const auto value = static_cast<std::uint16_t>(port);
    if (default_port(url_.scheme_) == value) {
      url_.port_.reset();
    } else {
      url_.port_ = value;
    }
    buffer_.clear();
  }
  state_ = State::path_start;
  --pointer_;
  return true;
}

void Parser::step_file(char32_t c) {
  // Needed when the state is entered from step_no_scheme, where no scheme has been stored yet.
  url_.scheme_ = "file";
  url_.host_ = Host{.kind = HostKind::empty};
  if (c == '/' || c == '\\') {
    state_ = State::file_slash;
    return;
  }
  if (base_ == nullptr || base_->scheme_ != "file") {
    state_ = State::path;
    --pointer_;
    return;
  }
  url_.host_ = base_->host_;
  url_.path_ = base_->path_;
  url_.query_ = base_->query_;
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != kEof) {
    url_.query_.reset();
    // A drive letter starts a new absolute path instead of joining the base's.
    if (!starts_with_windows_drive_letter(rest_from_pointer())) {
      shorten_path();
    } else {
      url_.path_.clear();
    }
    state_ = State::path;
    --pointer_;
  }
}

void Parser::step_file_slash(char32_t c) {
  // A second slash announces a host; after a single one the host comes from the base, if that is a
  // file URL.
  if (c == '/' || c == '\\') {
    state_ = State::file_host;
    return;
  }
  if (base_ != nullptr && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    // "/x" against "file:///C:/a" stays on drive C.
    if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->path_.empty() &&
        is_normalized_windows_drive_letter(base_->path_.front())) {
      // Only the drive is taken over from the base's path; step_path appends the new segments
      // behind it.
      url_.path_.push_back(base_->path_.front());
    }
  }
  state_ = State::path;
  --pointer_;
}

bool Parser::step_file_host(char32_t c) {
  if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
    buffer_ += c;
    return true;
  }
  // Done before the branches because each state that can follow has to read the terminator again.
  --pointer_;
  if (is_windows_drive_letter(buffer_)) {
    // "file://C:/x" has no host: the drive letter is the first path segment,
    // and the buffer is left for the path state to finish.
    state_ = State::path;
    return true;
  }
  if (buffer_.empty()) {
    url_.host_ = Host{.kind = HostKind::empty};
    state_ = State::path_start;
    return true;
  }
  std::string text;
  for (const char32_t ch : buffer_) detail::append_utf8(text, ch);
  auto host = detail::parse_host(text, false);
  if (!host) return fail(host.error());
  if (host->kind == HostKind::domain && host->name == "localhost") host = Host{.kind = HostKind::empty};
  url_.host_ = std::move(*host);
  // Text left in the buffer would become the beginning of the first path segment.
  buffer_.clear();
  state_ = State::path_start;
  return true;
}

void Parser::step_path(char32_t c) {
  // Collects until a segment ends; a backslash ends one only in special URLs.
  if (c != kEof && !special_slash(c) && c != '?' && c != '#') {
    buffer_ += c;
    return;
  }
  // The buffer holds raw code points; the segment is stored encoded.
  std::string segment;
  for (const char32_t ch : buffer_) detail::append_percent_encoded(segment, ch, EncodeSet::path);
  const bool slash_follows = special_slash(c);
  if (is_double_dot_segment(segment)) {
    // Removes the segment before the dots: "/a/b/../c" becomes "/a/c". When nothing follows, an
    // empty segment keeps the trailing slash, so "/a/b/.." becomes "/a/".
    shorten_path();
    if (!slash_follows) url_.path_.emplace_back();
  } else if (is_single_dot_segment(segment)) {
    if (!slash_follows) url_.path_.emplace_back();
  } else {
    // Turns a leading "C|" into "C:". Neither character of a drive letter is in the path set, so
    // the encoded segment is still two bytes long and index 1 is the separator.
    if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) segment[1] = ':';
    url_.path_.push_back(std::move(segment));
  }
  buffer_.clear();
  // After a slash the state stays as it is and the next segment begins.
  if (c == '?') start_query();
  if (c == '#') start_fragment();
}

void Parser::shorten_path() {
  // A file URL never climbs above its drive letter.
  if (url_.scheme_ == "file" && url_.path_.size() == 1 && is_normalized_windows_drive_letter(url_.path_[0])) return;
  // Surplus ".." segments are dropped at the root: "/../../x" becomes "/x".
  if (!url_.path_.empty()) url_.path_.pop_back();
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  auto url = Parser(input, base).run();
  if (!url) return std::nullopt;
  return std::move(*url);
}

std::expected<Url, std::string> parse_or_error(std::string_view input, const Url* base) {
  auto url = Parser(input, base).run();
  if (!url) return std::unexpected(std::string(url.error()));
  return std::move(*url);
}

std::optional<Url> parse(std::string_view input, std::string_view base) {
  // Parsed without a base of its own, so it has to be absolute. It lives until the function
  // returns, which keeps the pointer below valid during the parse.
  const auto base_url = parse(base);
  if (!base_url) return std::nullopt;
  return parse(input, &*base_url);
}

std::string Url::href() const {
  // Built in one string of its final size: a request serialises its URL each
  // time, and the pieces as temporaries cost an allocation apiece.
  const std::string host = host_.kind != HostKind::none ? host_.serialize() : std::string();
  // Room for the five digits of 65535. to_chars writes no terminator, so the length is kept
  // separately.
  char port[8];
  const std::size_t port_size =
      port_ ? static_cast<std::size_t>(std::to_chars(port, port + sizeof port, *port_).ptr - port) : 0;
  std::size_t path_size = opaque_path_ ? opaque_path_text_.size() : 0;
  if (!opaque_path_)
    for (const auto& segment : path_) path_size += 1 + segment.size();
  std::string out;
  // The 5 covers the scheme's colon, "//" or "/." and the port's colon; the 2 covers ':' and '@'
  // of the userinfo.
  out.reserve(scheme_.size() + 5 + username_.size() + password_.size() + 2 + host.size() + port_size + path_size +
              (query_ ? 1 + query_->size() : 0) + (fragment_ ? 1 + fragment_->size() : 0));
  out.append(scheme_).append(1, ':');
  if (host_.kind != HostKind::none) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out.append(1, ':').append(password_);
      out += '@';
    }
    out += host;
    if (port_) out.append(1, ':').append(port, port_size);
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    // Without "/." the path "//x" would read back as a host.
    out += "/.";
  }
  if (opaque_path_) {
    out += opaque_path_text_;
  } else {
    for (const auto& segment : path_) out.append(1, '/').append(segment);
  }
  // Tests for presence, not content, so an empty query keeps its '?' here although search()
  // returns an empty string for it.
  if (query_) out.append(1, '?').append(*query_);
  if (fragment_) out.append(1, '#').append(*fragment_);
  return out;
}

// Includes the port when one is stored, which a scheme's default never is after parsing.
std::string Url::host() const {
  if (host_.kind == HostKind::none) return {};
  if (!port_) return host_.serialize();
  return host_.serialize() + ':' + std::to_string(*port_);
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string{};
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::pathname() const {
  if (opaque_path_) return opaque_path_text_;
  std::size_t size = 0;
  for (const auto& segment : path_) size += 1 + segment.size();
  std::string out;
  out.reserve(size);
  for (const auto& segment : path_) out.append(1, '/').append(segment);
  return out;
}

std::string Url::search() const {
  return query_ && !query_->empty() ? '?' + *query_ : std::string{};
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string{};
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL belongs to the web origin it was created in.
    const auto inner = parse(pathname());
    // Recurses one level at most, since the inner scheme is http or https and not blob.
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme_ == "file") return "null";
  // User name and password are no part of the origin, and a default port does not appear because
  // it was not stored.
  return scheme_ + "://" + host();
}

QueryPairs Url::query_pairs() const {
  return query_ ? form_urlencoded_parse(*query_) : QueryPairs{};
}

std::optional<std::uint32_t> Url::ipv4() const {
  if (host_.kind != HostKind::ipv4) return std::nullopt;
  return host_.ipv4;
}

std::optional<Ipv6Address> Url::ipv6() const {
  if (host_.kind != HostKind::ipv6) return std::nullopt;
  return host_.ipv6;
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

std::string for_log(std::string_view text) {
  const auto url = parse(text);
  // The text itself is not repeated, because without a parse there is no telling which part of it
  // to hide.
  if (!url) return "<invalid URL>";
  std::string out = url->scheme() + ':';
  if (url->host_kind() != HostKind::none) {
    out += "//";
    out += url->hostname();
    if (const auto port = url->port(); !port.empty()) out.append(":").append(port);
  } else if (!url->has_opaque_path() && url->path_segments().size() > 1 && url->path_segments().front().empty()) {
    // Without this, a path beginning with "//" would read back as a host.
    out += "/.";
  }
  out += url->pathname();
  if (url->query()) out += "?\u2026";
  if (url->fragment()) out += "#\u2026";
  return out;
}

}  // namespace melvra::core::url
