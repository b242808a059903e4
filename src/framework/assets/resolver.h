// Answers a page's request on the app's asset scheme from the packed front end.
#pragma once

#include <string>
#include <string_view>

#include "framework/api/types.h"
#include "framework/assets/provider.h"

namespace melvra::fw::assets {

struct ResolvedAsset {
  std::string path;  // the table path that was served, with its leading "/"
  Bytes bytes;
  std::string_view content_type;
};

// `request_path` is the path of the request URL (no query or fragment).
// After a trailing "/" is dropped and %XX escapes are decoded, the path is
// tried as it is, then with ".html", then with "/index.html"; every other
// miss gets "index.html", so that the single-page front end routes it. The
// error names the decoded path when even "index.html" is missing.
Result<ResolvedAsset> resolve(const Assets& assets, std::string_view request_path);

// The media type served for a path, chosen by its extension (in any case);
// "application/octet-stream" when the extension is unknown.
std::string_view content_type_for(std::string_view path);

// Decodes %XX escapes (hex digits in either case); a "%" not followed by two
// hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace melvra::fw::assets
