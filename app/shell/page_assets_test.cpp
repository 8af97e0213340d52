/*
 * Checks that each embedded file decompresses to the bytes of its source file with the right media
 * type, and that only exact paths match. It also checks that brotli_decompress reports each kind
 * of bad stream with its own text.
 */
#include "app/shell/page_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tovimar::app::shell {
namespace {

// Reads the whole file in binary mode so the bytes compare exactly with the asset.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The build's own page files, as the page's build wrote them.
std::vector<std::string> source_files() {
    std::vector<std::string> files;
    // TOVIMAR_PAGE_SOURCE_FILES is a comma-separated list. The cases below take its entries in
    // order as index.html, app.js and style.css.
    std::stringstream list(TOVIMAR_PAGE_SOURCE_FILES);
    for (std::string file; std::getline(list, file, ',');) {
        files.push_back(file);
    }
    return files;
}

TEST(PageAssets, ServesEachFileAsBuiltWithItsType) {
    const auto files = source_files();
    ASSERT_EQ(files.size(), 3u);
    const struct {
        std::string path;
        std::string type;
        std::string source;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8", files[0]},
        {"/app.js", "text/javascript; charset=utf-8", files[1]},
        {"/style.css", "text/css; charset=utf-8", files[2]},
    };
    for (const auto& c : cases) {
        const auto asset = find_page_asset(c.path);
        ASSERT_TRUE(asset) << c.path;
        EXPECT_EQ(asset->content_type, c.type);
        EXPECT_EQ(asset->bytes, read_file(c.source)) << c.path;
    }
    // find_page_asset also maps an empty path to index.html, though only "/" is checked here.
    EXPECT_EQ(find_page_asset("/")->bytes, find_page_asset("/index.html")->bytes);
}

TEST(PageAssets, OtherPathsAreNotFound) {
    // Matching is exact, so a change of case, a query, "..", a doubled slash, a subfolder or a
    // trailing slash each miss.
    for (const char* path : {"/index.htm", "/INDEX.HTML", "index.html", "/app.js?x=1", "/../app.js",
                             "//app.js", "/ui/app.js", "/app.js/", "/favicon.ico"}) {
        EXPECT_FALSE(find_page_asset(path)) << path;
    }
}

TEST(PageAssets, BrokenCompressedDataIsAnError) {
    // "hello" compressed by the brotli program at its best setting.
    const std::string hello("\x0f\x02\x80\x68\x65\x6c\x6c\x6f\x03", 9);
    ASSERT_TRUE(brotli_decompress(hello));
    EXPECT_EQ(brotli_decompress(hello).value(), "hello");
    // Five of the nine bytes end the stream early. One byte after a complete stream is rejected
    // even though "hello" decoded.
    EXPECT_EQ(brotli_decompress(hello.substr(0, 5)).error(), "truncated compressed data");
    EXPECT_EQ(brotli_decompress(hello + "x").error(), "trailing bytes after the compressed data");
    EXPECT_TRUE(
        brotli_decompress("\xff\xff\xff\xff").error().starts_with("broken compressed data"));
    EXPECT_EQ(brotli_decompress("").error(), "truncated compressed data");
    // The limit check fires before success is returned, so a valid stream still fails once its
    // output passes the limit.
    EXPECT_EQ(brotli_decompress(hello, 3).error(), "decompressed data too large");
}

}  // namespace
}  // namespace tovimar::app::shell
