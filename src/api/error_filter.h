// Error texts from libraries can name files under the program's own folders
// (and so the user's name and folder layout). Before such a text reaches a
// page, every absolute path that runs through a folder named like the product
// is cut out of it.
#pragma once

#include <string>
#include <string_view>

namespace melvra::api {

// Deletes, left to right and without overlap, every stretch that:
//   starts with a drive letter and ":\", or with "/";
//   continues with characters other than blank, line feed, "(" and ")";
//   somewhere after that start holds "\" or "/", the folder name in any letter
//   case, and "\" or "/";
//   and runs on to the next blank, line feed, parenthesis or the end.
// The character that ends a stretch stays. Case-insensitive (?i) regular
// expression equivalent:  ([a-z]:\\|/)[^ \n\(\)]*?[\\/]Melvra[\\/][^ \n\(\)]*
std::string sanitize_error_text(std::string_view text);

}  // namespace melvra::api
