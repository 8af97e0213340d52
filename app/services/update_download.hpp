// The update download: the per-user archive of a newer version, checked against a SHA-256 that
// the code host's release or the maker's version manifest publishes, before anything runs it.
//
// Every curl run starts with "--disable" (a user's ~/.curlrc never turns certificate checks off),
// allows HTTPS only, also after redirects, and is bounded: the lookups' answers by
// kMaxLookupBytes, the download by kMaxInstallerBytes whether or not the server announces a
// length (curl's own --max-filesize only sees an announced length).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/version_text.hpp"
#include "app/deployment/deployment.hpp"
#include "app/services/program_run.hpp"
#include "core/common/result.hpp"

namespace tovimar::app::services {

inline constexpr std::size_t kMaxInstallerBytes = 300000000;
inline constexpr std::size_t kMaxLookupBytes = 4 * 1024 * 1024;

// Lower-case hexadecimal, two digits per byte.
std::string hex_lower(const unsigned char* bytes, std::size_t size);

// "Tovimar-Desktop-<version>-linux-x64-<zh-CN|en-US>.tar.gz".
std::string installer_name(const std::string& version, bool chinese);

// The arguments every curl run of the update starts with.
std::vector<std::string> curl_base_arguments();

// "curl: " and curl's first error line, or "curl: exit code: N".
std::string curl_failure_text(const ProgramOutcome& run);

// Downloads and checks the archive into the update folder (emptied first); its path, or the error
// text. The version is checked before anything else.
Result<std::filesystem::path, std::string> download_update(const Deployment& where,
                                                           const std::string& version, bool chinese,
                                                           const std::filesystem::path& folder);

// Limits a test may lower (the product's values are the defaults).
struct DownloadLimits {
    std::size_t installer_bytes = kMaxInstallerBytes;
    std::size_t lookup_bytes = kMaxLookupBytes;
};
// A requested `stop` (the program is ending) ends a running curl by its process id and starts
// no further one; the download then fails with kStoppedText.
Result<std::filesystem::path, std::string> download_update(const Deployment& where,
                                                           const std::string& version, bool chinese,
                                                           const std::filesystem::path& folder,
                                                           const DownloadLimits& limits,
                                                           const StopSignal* stop = nullptr);

}  // namespace tovimar::app::services
