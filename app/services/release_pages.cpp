/*
 * Decides whether an address is one of the project's own pages, and hands it, or the log folder,
 * to an opener the caller supplies. is_project_page first matches the address against prefixes
 * built from the Deployment's repository and primary web addresses, then rejects it if any byte is
 * forbidden, if it holds a C1 control, or if it is not valid UTF-8. open_release calls the opener
 * only when that check passes, and open_logs calls it only once the folder exists.
 */
#include "app/services/release_pages.hpp"

#include "app/services/text.hpp"

namespace tovimar::app::services {

namespace {

// A single byte that rules out an address: control bytes 0 to 31 and 127, the blank, the quotation
// mark and the backslash.
bool forbidden(unsigned char c) {
    return c < 32 || c == 127 || c == ' ' || c == '"' || c == '\\';
}

// Characters 128 to 159 are the C1 controls, two bytes in UTF-8 (0xC2 0x80 to 0xC2 0x9F).
bool holds_forbidden_character(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (forbidden(c)) {
            return true;
        }
        // The i + 1 bound keeps a lone 0xC2 at the end from reading past the text; such a byte is
        // invalid UTF-8, so the final check still rejects it.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return true;
            }
        }
    }
    // A text that is not valid UTF-8 is not an address of ours either.
    return utf8_lossy(text) != text;
}

}  // namespace

bool is_project_page(const Deployment& where, const std::string& url) {
    const std::string& repository = where.code_repository;
    const bool accepted = url == repository || url.starts_with(repository + "/releases/") ||
                          url.starts_with(repository + "/blob/") ||
                          url.starts_with(where.web_primary + "/");
    return accepted && !holds_forbidden_character(url);
}

Result<void, std::string> open_release(const Deployment& where, const std::string& url,
                                       const SystemOpener& opener) {
    if (!is_project_page(where, url)) {
        return unexpected(std::string("not a page of this project"));
    }
    return opener(url);
}

Result<void, std::string> open_logs(const std::filesystem::path& log_folder,
                                    const SystemOpener& opener) {
    std::error_code error;
    // The error_code overload reports failure instead of throwing. A folder that already exists is
    // not an error.
    std::filesystem::create_directories(log_folder, error);
    if (error) {
        return unexpected(error.message());
    }
    return opener(utf8_lossy(log_folder.string()));
}

}  // namespace tovimar::app::services
