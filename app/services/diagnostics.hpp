// The diagnostics rows: what a problem report tells the maker about this computer, also shown in
// the page's diagnostics view before the user uploads anything. Never the host name or the user
// name: the system row is the distribution's name and the kernel release.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/services/problem_report.hpp"

namespace tovimar::app::services {

// What the rows are built from, gathered by the caller (settings copied under their lock).
struct DiagnosticsFacts {
    std::string system;                 // system_version_text()
    std::string web_engine;             // WebKitGTK's version, empty when unknown
    std::vector<std::string> encoders;  // the usable encoders, in probe order
    int fps = 30;
    int bitrate_mbps = 8;
    std::string encoder = "auto";
    bool send_audio = true;
    std::string language = "auto";
    std::size_t paired_receivers = 0;
};

// The seven rows, in order: "Tovimar Desktop", "System", "Architecture", "WebView",
// "Encoders that open here", "Settings", "Paired receivers".
std::vector<DiagnosticsRow> diagnostics_rows(const DiagnosticsFacts& facts);

// The build's architecture ("x86_64", "aarch64", ...).
std::string build_architecture();

// "<PRETTY_NAME>, Linux <kernel release>" from the given os-release file and the running kernel;
// "Linux" and what is known when a part cannot be read, "Linux" when nothing can.
std::string system_version_text(const std::filesystem::path& os_release = "/etc/os-release");

// PRETTY_NAME of an os-release text (quotes and escapes as the format has them), or nothing.
std::optional<std::string> pretty_name_of(const std::string& os_release);

// The kernel release's first three numbers ("6.1.0" of "6.1.0-18-amd64"), or nothing.
std::optional<std::string> parse_system_version(const std::string& kernel_release);

// The running kernel's release (uname), or nothing.
std::optional<std::string> kernel_release();

// The log part of the diagnostics view: the newest lines within 40,000 bytes, redacted.
std::string diagnostics_log(const std::filesystem::path& log_folder, const std::string& home);

}  // namespace tovimar::app::services
