// What the Linux implementations share about the key files (desktop entries,
// mimeapps.list, user-dirs.dirs) kept in the user's XDG folders; the folders
// themselves come from platform/folders.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace melvra::platform::linux_desktop {

// The text without blanks, tabs and carriage returns at either end.
std::string_view trim_blanks(std::string_view text);

// The value of `key` in the [Desktop Entry] group of a desktop entry's text
// (the last one when the key repeats), blanks around it removed and the
// escapes of a string value (\s, \n, \t, \r, \\) undone; none when the
// group does not hold the key.
std::optional<std::string> desktop_entry_value(std::string_view entry, std::string_view key);

// A path as an argument of an Exec value, written into a desktop entry: in
// double quotes, with the escapes of the Exec key and of a string value, so
// that the whole line holds it and `exec_program` reads it back unchanged.
std::string exec_argument(std::string_view path);
// The program an Exec value (its string escapes undone) runs, as a launcher
// reads it: field codes' "%%" made one "%", then the first argument, quoted
// or a plain word; none when a quote is left open.
std::optional<std::string> exec_program(std::string_view exec);

}  // namespace melvra::platform::linux_desktop
