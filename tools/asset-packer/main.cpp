// Build step: packs a front-end folder into a C++ source holding its asset
// table, and a header that declares the table's accessor.
//
//   melvra-pack-assets [--allow-missing] <folder> <out.cpp> <out.h> <name>
//
// Every regular file below <folder> (symbolic links followed) becomes one
// entry under "/" + its relative path with forward slashes, compressed as one
// Brotli stream at the highest quality. Each stream is decoded again with the
// program's own decoder and compared with the file before it is written, so
// a table that would not serve a file byte for byte stops the build. Every
// ".js" file also gets its script hash, "'sha256-" + base64 of the SHA-256 of
// the uncompressed file + "'", in path order.
//
// --allow-missing writes an empty table when <folder> does not exist.
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "framework/assets/provider.h"

namespace {

namespace fs = std::filesystem;

struct File {
  std::string path;  // "/assets/main.js"
  fs::path source;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> packed;
  std::string error;
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "melvra-pack-assets: " << what << '\n';
  std::exit(1);
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string extension_of(const std::string& path) { return lower(fs::path(path).extension().string()); }

bool is_script(const std::string& path) { return extension_of(path) == ".js"; }

BrotliEncoderMode mode_for(const std::string& path) {
  const std::string extension = extension_of(path);
  for (const char* text : {".html", ".htm", ".js", ".mjs", ".css", ".svg", ".json", ".map", ".txt"}) {
    if (extension == text) return BROTLI_MODE_TEXT;
  }
  for (const char* font : {".woff", ".ttf", ".otf"}) {
    if (extension == font) return BROTLI_MODE_FONT;
  }
  return BROTLI_MODE_GENERIC;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + path.string());
  return bytes;
}

std::vector<File> list_files(const fs::path& root) {
  std::vector<File> files;
  std::error_code error;
  const auto options = fs::directory_options::follow_directory_symlink;
  for (fs::recursive_directory_iterator it(root, options, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file()) continue;
    File file;
    file.path = "/" + it->path().lexically_relative(root).generic_string();
    file.source = it->path();
    files.push_back(std::move(file));
  }
  if (error) fail("cannot list " + root.string() + ": " + error.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return files;
}

void pack(File& file) {
  file.bytes = read_file(file.source);
  std::size_t size = BrotliEncoderMaxCompressedSize(file.bytes.size());
  if (size == 0) size = file.bytes.size() + 1024;  // no bound known for this size
  file.packed.resize(std::max<std::size_t>(size, 16));
  std::size_t written = file.packed.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode_for(file.path), file.bytes.size(),
                             file.bytes.data(), &written, file.packed.data())) {
    file.error = "cannot compress " + file.path;
    return;
  }
  file.packed.resize(written);
  const auto back = melvra::fw::assets::brotli_decompress(file.packed);
  if (!back || *back != file.bytes) file.error = "the packed stream of " + file.path + " does not decode to the file";
}

// Compression at the highest quality is slow: spread the files over threads.
void pack_all(std::vector<File>& files) {
  std::atomic<std::size_t> next{0};
  const unsigned workers = std::max(1U, std::min(std::thread::hardware_concurrency(), 8U));
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      for (std::size_t index = next++; index < files.size(); index = next++) pack(files[index]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& file : files) {
    if (!file.error.empty()) fail(file.error);
  }
}

// A C++ string literal body: printable ASCII as it is, everything else as a
// three-digit octal escape (which, unlike a hex escape, never swallows the
// digit after it). "?" is escaped too: "??x" would draw g++'s trigraph warning.
void append_escaped(std::string& out, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
    } else if (byte >= 0x20 && byte < 0x7F && byte != '?') {
      out.push_back(static_cast<char>(byte));
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + (byte >> 6)));
      out.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (byte & 7)));
    }
  }
}

std::string literal(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  out.push_back('"');
  return out;
}

// One literal cut into lines of about 100 characters.
std::string long_literal(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kBytesPerLine = 40;
  if (bytes.empty()) return "    \"\"";
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += kBytesPerLine) {
    if (at > 0) out.push_back('\n');
    out += "    \"";
    append_escaped(out, bytes.subspan(at, std::min(kBytesPerLine, bytes.size() - at)));
    out.push_back('"');
  }
  return out;
}

std::string script_hash(const std::vector<std::uint8_t>& bytes) {
  const auto digest = melvra::core::sha256(bytes);
  return "'sha256-" + melvra::core::base64_encode(digest) + "'";
}

void write_file(const fs::path& path, const std::string& content) {
  const fs::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) fail("cannot write " + partial.string());
  }
  std::error_code error;
  fs::rename(partial, path, error);
  if (error) fail("cannot write " + path.string() + ": " + error.message());
}

std::string header_text(const std::string& name, const fs::path& folder, std::size_t count) {
  std::ostringstream out;
  out << "// Generated by melvra-pack-assets from " << folder.generic_string() << "; do not edit.\n"
      << "#pragma once\n\n"
      << "#include \"framework/assets/table.h\"\n\n"
      << "namespace melvra::asset_tables {\n\n"
      << "// " << count << " files, each one Brotli stream.\n"
      << "const fw::assets::Table& " << name << "();\n\n"
      << "}  // namespace melvra::asset_tables\n";
  return out.str();
}

std::string source_text(const std::string& name, const fs::path& folder, const fs::path& header,
                        const std::vector<File>& files) {
  std::size_t packed = 0;
  std::size_t unpacked = 0;
  std::size_t scripts = 0;
  for (const auto& file : files) {
    packed += file.packed.size();
    unpacked += file.bytes.size();
    if (is_script(file.path)) ++scripts;
  }

  std::string out;
  out += "// Generated by melvra-pack-assets from " + folder.generic_string() + "; do not edit.\n";
  out += "// " + std::to_string(files.size()) + " files: " + std::to_string(packed) + " bytes packed, " +
         std::to_string(unpacked) + " bytes unpacked; " + std::to_string(scripts) + " script hashes.\n";
  out += "#include " + literal(header.filename().string()) + "\n\n";
  out += "#include <cstdint>\n#include <span>\n\n";
  out += "// The streams are long string literals: they compile far faster than lists of numbers.\n";
  out += "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n";
  out += "namespace {\n\n";
  out += "using melvra::fw::assets::CspHash;\n";
  out += "using melvra::fw::assets::Entry;\n";
  out += "using melvra::fw::assets::HashKind;\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += "// " + files[i].path + "\n";
    out += "constexpr unsigned char kFile" + std::to_string(i) + "[] =\n" + long_literal(files[i].packed) + ";\n\n";
  }
  if (!files.empty()) {
    out += "constexpr Entry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string array = "kFile" + std::to_string(i);
      out += "    {" + literal(files[i].path) + ", {" + array + ", sizeof " + array + " - 1}},\n";
    }
    out += "};\n\n";
  }
  if (scripts > 0) {
    out += "constexpr CspHash kScriptHashes[] = {\n";
    for (const auto& file : files) {
      if (!is_script(file.path)) continue;
      out += "    {" + literal(script_hash(file.bytes)) + ", HashKind::script},  // " + file.path + "\n";
    }
    out += "};\n\n";
  }
  out += "}  // namespace\n\n";
  out += "namespace melvra::asset_tables {\n\n";
  out += "const fw::assets::Table& " + name + "() {\n";
  out += "  static constexpr fw::assets::Table kTable{\n";
  out += files.empty() ? "      std::span<const Entry>{},\n" : "      kEntries,\n";
  out += scripts == 0 ? "      std::span<const CspHash>{},\n" : "      kScriptHashes,\n";
  out += "      {},  // no page needs hashes of its own\n";
  out += "  };\n  return kTable;\n}\n\n";
  out += "}  // namespace melvra::asset_tables\n";
  return out;
}

bool is_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool allow_missing = false;
  if (!args.empty() && args.front() == "--allow-missing") {
    allow_missing = true;
    args.erase(args.begin());
  }
  if (args.size() != 4) fail("usage: melvra-pack-assets [--allow-missing] <folder> <out.cpp> <out.h> <name>");
  const fs::path folder = args[0];
  const fs::path source = args[1];
  const fs::path header = args[2];
  const std::string& name = args[3];
  if (!is_identifier(name)) fail("'" + name + "' is not a C++ name");

  std::vector<File> files;
  if (fs::is_directory(folder)) {
    files = list_files(folder);
  } else if (!allow_missing) {
    fail(folder.string() + " is not a folder");
  }
  pack_all(files);

  write_file(header, header_text(name, folder, files.size()));
  write_file(source, source_text(name, folder, header, files));
  return 0;
}
