/*
 * Serves the page's files from their embedded compressed copies. find_page_asset maps the path to
 * a key, scans compressed_page_files for an exact match and decompresses it with
 * brotli_decompress. That function streams through a fixed buffer and turns each decoder result
 * into the text or a short error.
 */
#include "app/shell/page_assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "app/shell/embedded_file.hpp"

namespace tovimar::app::shell {

Result<std::string, std::string> brotli_decompress(std::string_view compressed, std::size_t limit) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return unexpected(std::string("out of memory"));
    }
    std::string out;
    std::size_t available_in = compressed.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    std::uint8_t buffer[16384];
    for (;;) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Only the bytes produced this round are appended: 16384 minus what is left of the buffer.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        // Checked after appending, so up to one buffer beyond limit is held briefly. For example,
        // "hello" with limit 3 gives 5 > 3 and fails.
        if (out.size() > limit) {
            return unexpected(std::string("decompressed data too large"));
        }
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) {
                    return unexpected(std::string("trailing bytes after the compressed data"));
                }
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            // All input was given at once, so a request for more means the stream ends early. The
            // empty input ends here too.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                return unexpected(std::string("truncated compressed data"));
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return unexpected(
                    std::string("broken compressed data: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
        }
    }
}

std::optional<PageAsset> find_page_asset(std::string_view path) {
    if (path == "/" || path.empty()) {
        path = "/index.html";
    }
    for (const EmbeddedFile& file : compressed_page_files()) {
        if (path == file.key) {
            // A file that fails to decompress is reported the same way as one that is not found.
            auto bytes = brotli_decompress(file.data());
            if (!bytes) {
                return std::nullopt;
            }
            // The page's files are all text, written in UTF-8.
            return PageAsset{std::string(file.content_type) + "; charset=utf-8",
                             std::move(bytes).value()};
        }
    }
    return std::nullopt;
}

}  // namespace tovimar::app::shell
