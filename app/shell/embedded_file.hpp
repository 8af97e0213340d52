// A file the program carries inside itself (the page's files, Brotli-compressed; the window icon).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tovimar::app::shell {

struct EmbeddedFile {
    const char* key;           // the path it is served under, or its name
    const char* content_type;  // its media type
    const unsigned char* bytes;
    std::size_t size;

    std::string_view data() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

// The page's files as the build compressed them ("/index.html", "/app.js", "/style.css").
std::span<const EmbeddedFile> compressed_page_files();

// The application's icon pictures ("32x32.png", "128x128.png", ...).
std::span<const EmbeddedFile> icon_files();

}  // namespace tovimar::app::shell
