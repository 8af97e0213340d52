// The page's three files, served from inside the program.
//
// The build compresses index.html, app.js and style.css with Brotli and links them into the
// program, so nothing of the page is read from disk at run time: what the user sees is what was
// built. A request names a path ("/index.html"); the answer is the file's bytes, decompressed, with
// its media type, or nothing for any other path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace tovimar::app::shell {

struct PageAsset {
    std::string content_type;
    std::string bytes;
};

// The asset served under `path` (the path of a tovimar://app/ address: "/", "/index.html", ...).
// "/" serves index.html. Any other path, also one with a query, a "..", or a path a file does not
// have, is not found.
std::optional<PageAsset> find_page_asset(std::string_view path);

// Decompresses a whole Brotli stream. Fails with a short text on broken or truncated input, and on
// output past `limit` bytes.
Result<std::string, std::string> brotli_decompress(std::string_view compressed,
                                                   std::size_t limit = 16 * 1024 * 1024);

}  // namespace tovimar::app::shell
