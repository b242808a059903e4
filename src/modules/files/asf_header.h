// The header of an ASF file (.wma, .asf), walked before the tag library
// reads it.
//
//   if (auto sound = check_asf_header(path); !sound) return failure(sound.error());
//   TagLib::FileRef ref(path.c_str(), ...);
//
// The tag library's ASF reader takes the counts and lengths in the header at
// their word: how many objects, how many attributes a description or
// metadata object holds, how long each name and value is. It reads on from
// wherever the previous object's reading stopped, not from where that object
// declared its end. A file of a few hundred bytes that declares tens of
// thousands of attributes kept it busy for seconds and took hundreds of
// megabytes. So a file that starts as ASF is walked here first, reading
// exactly what that reader reads, and passes only when the header lies
// within the file, every object within the header (or within its header
// extension), every attribute within its object, and every walk over an
// object ends exactly at the object's declared end. The reader then reads
// only bytes checked here, and at most as many attributes as the file has
// room for.
//
// Files that do not start as ASF pass without a look. Pure reads; any
// thread (the file form blocks on them: run it where the tag reading runs).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace melvra::modules {

// The text a refused header gives, after the caller's own prefix.
inline constexpr std::string_view kAsfHeaderRefused = "the lengths in its ASF header do not fit the file";

// Whether a file held whole in memory may go to the tag library.
bool asf_header_holds_together(std::span<const std::uint8_t> bytes);

// The same for a file on disk, read in pieces. A file that cannot be opened
// or read passes: the tag library then reports that itself.
std::expected<void, std::string> check_asf_header(const std::filesystem::path& file);

}  // namespace melvra::modules
