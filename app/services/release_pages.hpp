// Handing a page or a folder to the user's default handler (xdg-open). Because the page could be
// made to pass any text, open_release opens only the project's own pages: the repository page, its
// releases and files, and pages of the maker's primary web host.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/deployment/deployment.hpp"
#include "core/common/result.hpp"

namespace tovimar::app::services {

// Opens a text (an address or a path) with the system's handler; the error text when it cannot.
using SystemOpener = std::function<Result<void, std::string>(const std::string&)>;

// True for the repository page exactly, "<repository>/releases/...", "<repository>/blob/..." and
// "<primary host>/...", with no control character, blank, quotation mark or backslash.
bool is_project_page(const Deployment& where, const std::string& url);

// "not a page of this project", or the opener's result.
Result<void, std::string> open_release(const Deployment& where, const std::string& url,
                                       const SystemOpener& opener);

// Creates the log folder when missing and opens it.
Result<void, std::string> open_logs(const std::filesystem::path& log_folder,
                                    const SystemOpener& opener);

}  // namespace tovimar::app::services
