#include "modules/files/asf_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/fd.h"

namespace melvra::modules {

namespace {

using Guid = std::array<std::uint8_t, 16>;

constexpr Guid kHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                          0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kContentDescription = {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                      0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kExtendedContentDescription = {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11,
                                              0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50};
constexpr Guid kHeaderExtension = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                   0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kMetadata = {0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48,
                            0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C, 0xCA};
constexpr Guid kMetadataLibrary = {0x94, 0x1C, 0x23, 0x44, 0x98, 0x94, 0xD1, 0x49,
                                   0xA1, 0x41, 0x1D, 0x13, 0x4E, 0x45, 0x70, 0x54};

constexpr std::uint64_t kObjectHead = 24;  // GUID and 64-bit size

// The file's bytes by offset, a few at a time.
class Source {
 public:
  explicit Source(std::uint64_t size) : size_(size) {}
  virtual ~Source() = default;
  std::uint64_t size() const { return size_; }
  // All of `out` from `at`, or false.
  virtual bool read(std::uint64_t at, std::span<std::uint8_t> out) = 0;

 private:
  std::uint64_t size_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : Source(bytes.size()), bytes_(bytes) {}
  bool read(std::uint64_t at, std::span<std::uint8_t> out) override {
    if (at > size() || out.size() > size() - at) return false;
    std::memcpy(out.data(), bytes_.data() + at, out.size());
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads through a window of the file, moved forward as the walk goes.
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : Source(size), fd_(fd), window_(64 * 1024) {}
  bool read(std::uint64_t at, std::span<std::uint8_t> out) override {
    if (at > size() || out.size() > size() - at) return false;
    if (at < start_ || at + out.size() > start_ + filled_) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), size() - at));
      std::size_t got = 0;
      while (got < want) {
        const auto n = ::pread(fd_, window_.data() + got, want - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      start_ = at;
      filled_ = got;
      if (out.size() > filled_) return false;
    }
    std::memcpy(out.data(), window_.data() + (at - start_), out.size());
    return true;
  }

 private:
  int fd_;
  std::vector<std::uint8_t> window_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// A cursor over [at, end) of the source: every read must stay inside.
class Cursor {
 public:
  Cursor(Source& source, std::uint64_t at, std::uint64_t end) : source_(source), at_(at), end_(end) {}
  std::uint64_t at() const { return at_; }
  std::uint64_t left() const { return end_ - at_; }
  bool done() const { return at_ == end_; }

  bool skip(std::uint64_t n) {
    if (n > end_ - at_) return false;
    at_ += n;
    return true;
  }
  bool guid(Guid& out) { return take(out); }
  bool u16(std::uint64_t& out) { return little(2, out); }
  bool u32(std::uint64_t& out) { return little(4, out); }
  bool u64(std::uint64_t& out) { return little(8, out); }

 private:
  bool take(std::span<std::uint8_t> out) {
    if (out.size() > end_ - at_ || !source_.read(at_, out)) return false;
    at_ += out.size();
    return true;
  }
  bool little(std::size_t width, std::uint64_t& out) {
    std::array<std::uint8_t, 8> bytes{};
    if (!take(std::span(bytes).first(width))) return false;
    out = 0;
    for (std::size_t i = width; i-- > 0;) out = (out << 8) | bytes[i];
    return true;
  }

  Source& source_;
  std::uint64_t at_;
  std::uint64_t end_;
};

// Which list an attribute sits in: its record's layout and a flag's width
// differ.
enum class List { extended_description, metadata, metadata_library };

// How many value bytes the reader takes for an attribute of `type` whose
// record declares `size`: the numbers have their own width whatever the
// record says, and kinds it does not know take nothing.
std::uint64_t value_bytes(std::uint64_t type, std::uint64_t size, List list) {
  switch (type) {
    case 0:  // text
    case 1:  // bytes
    case 6:  // GUID
      return size;
    case 2:  // flag
      return list == List::extended_description ? 4 : 2;
    case 3: return 4;
    case 4: return 8;
    case 5: return 2;
    default: return 0;
  }
}

// An object's attribute list: a 16-bit count, then the records. The walk
// must end exactly at the object's end.
bool attributes_fit(Cursor body, List list) {
  std::uint64_t count = 0;
  if (!body.u16(count)) return false;
  for (; count > 0; --count) {
    std::uint64_t name = 0, type = 0, size = 0;
    if (list == List::extended_description) {
      if (!body.u16(name) || !body.skip(name) || !body.u16(type) || !body.u16(size)) return false;
    } else {
      // Language (or nothing) and stream, name length, type, value length, name.
      if (!body.skip(4) || !body.u16(name) || !body.u16(type) || !body.u32(size) || !body.skip(name)) return false;
    }
    if (!body.skip(value_bytes(type, size, list))) return false;
  }
  return body.done();
}

// An object's GUID, and its body as a cursor of its own; `outer` moves past it.
bool next_object(Cursor& outer, Guid& guid, std::uint64_t& body_at, std::uint64_t& body_end) {
  std::uint64_t size = 0;
  const std::uint64_t at = outer.at();
  if (!outer.guid(guid) || !outer.u64(size) || size < kObjectHead || !outer.skip(size - kObjectHead)) return false;
  body_at = at + kObjectHead;
  body_end = at + size;
  return true;
}

// The header extension: reserved bytes, the size of what follows, then
// objects that fill exactly that.
bool extension_fits(Source& source, Cursor body) {
  std::uint64_t size = 0;
  if (!body.skip(18) || !body.u32(size)) return false;
  if (size != body.left()) return false;
  while (!body.done()) {
    Guid guid{};
    std::uint64_t at = 0, end = 0;
    if (!next_object(body, guid, at, end)) return false;
    if (guid == kMetadata && !attributes_fit(Cursor(source, at, end), List::metadata)) return false;
    if (guid == kMetadataLibrary && !attributes_fit(Cursor(source, at, end), List::metadata_library)) return false;
  }
  return true;
}

bool header_fits(Source& source) {
  Cursor file(source, 0, source.size());
  Guid guid{};
  if (!file.guid(guid)) return true;  // too short to be ASF
  if (guid != kHeader) return true;
  std::uint64_t header_size = 0, count = 0;
  if (!file.u64(header_size) || header_size > source.size() || header_size < 30 || !file.u32(count)) return false;
  Cursor header(source, 30, header_size);
  // The reader counts in a signed 32-bit number: above its range it reads none.
  if (count > 0x7FFFFFFF) count = 0;
  for (; count > 0; --count) {
    std::uint64_t at = 0, end = 0;
    if (!next_object(header, guid, at, end)) return false;
    Cursor body(source, at, end);
    if (guid == kContentDescription) {
      std::uint64_t texts = 0;
      for (int i = 0; i < 5; ++i) {
        std::uint64_t length = 0;
        if (!body.u16(length)) return false;
        texts += length;
      }
      if (!body.skip(texts) || !body.done()) return false;
    } else if (guid == kExtendedContentDescription) {
      if (!attributes_fit(body, List::extended_description)) return false;
    } else if (guid == kHeaderExtension) {
      if (!extension_fits(source, body)) return false;
    }
    // Every other object is read whole by its declared size, which lies
    // within the header.
  }
  return true;
}

}  // namespace

bool asf_header_holds_together(std::span<const std::uint8_t> bytes) {
  MemorySource source(bytes);
  return header_fits(source);
}

std::expected<void, std::string> check_asf_header(const std::filesystem::path& file) {
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  FileSource source(fd.get(), static_cast<std::uint64_t>(info.st_size));
  if (!header_fits(source)) return std::unexpected(std::string(kAsfHeaderRefused));
  return {};
}

}  // namespace melvra::modules
