/*
 * Builds what the diagnostics view and a problem report show about this computer: rows made from
 * facts the caller gathers, plus the app version and the architecture fixed at build time; a
 * system line from os-release's PRETTY_NAME and uname's kernel release; and the redacted newest
 * part of the log. system_version_text reads the file, passes its text through utf8_lossy and
 * pretty_name_of, then appends the kernel release. The functions share no state.
 */
#include "app/services/diagnostics.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <iterator>

#include "app/services/redaction.hpp"
#include "app/services/text.hpp"

namespace tovimar::app::services {

namespace {

// The diagnostics view shows this much of the log.
constexpr std::size_t kViewLogBudget = 40000;

// Puts ", " only between names, so an empty list gives an empty string; diagnostics_rows shows
// "none" in that case.
std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) {
            out += ", ";
        }
        out += name;
    }
    return out;
}

// An os-release value: unquoted, or in single or double quotes with backslash escapes.
std::string unquote(std::string_view value) {
    // Quotes are stripped only when the value has at least two characters and both ends hold the
    // same quote; a lone or mismatched quote is kept as is. Backslashes are dropped only inside
    // double quotes, so "A \"B\"" becomes A "B". A backslash at the very end is kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

}  // namespace

std::string build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::vector<DiagnosticsRow> diagnostics_rows(const DiagnosticsFacts& facts) {
    // With DiagnosticsFacts' defaults this gives "30 fps, 8 Mbit/s, encoder auto, with sound,
    // language auto".
    const std::string settings =
        std::to_string(facts.fps) + " fps, " + std::to_string(facts.bitrate_mbps) +
        " Mbit/s, encoder " + facts.encoder + ", " +
        (facts.send_audio ? "with sound" : "no sound") + ", language " + facts.language;
    // The order is fixed: the tests read rows 4 to 6 by index.
    return {
        {"Tovimar Desktop", std::string(app_version())},
        {"System", facts.system},
        {"Architecture", build_architecture()},
        {"WebView", facts.web_engine},
        {"Encoders that open here", facts.encoders.empty() ? "none" : join(facts.encoders)},
        {"Settings", settings},
        {"Paired receivers", std::to_string(facts.paired_receivers)},
    };
}

std::optional<std::string> pretty_name_of(const std::string& os_release) {
    for (const auto& line : split_lines(os_release)) {
        if (line.starts_with("PRETTY_NAME=")) {
            // 12 is the length of "PRETTY_NAME=". The value is trimmed before unquote so spaces
            // around the quotes don't stop unquoting, and after, so "  " counts as empty. An empty
            // value keeps the search going, letting a later PRETTY_NAME line win.
            std::string value = trim_white(unquote(trim_white(line.substr(12))));
            if (!value.empty()) {
                return value;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> kernel_release() {
    utsname names{};
    // A failed uname or an empty release leaves the system line as "Linux" with no number.
    if (uname(&names) != 0 || names.release[0] == '\0') {
        return std::nullopt;
    }
    return std::string(names.release);
}

std::string system_version_text(const std::filesystem::path& os_release) {
    std::optional<std::string> pretty;
    std::ifstream in(os_release, std::ios::binary);
    // A missing or unreadable file only leaves out the pretty name.
    if (in) {
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        pretty = pretty_name_of(utf8_lossy(text));
    }
    const auto release = kernel_release();
    std::string out;
    if (pretty) {
        out = *pretty + ", ";
    }
    out += "Linux";
    if (release) {
        out += " " + utf8_lossy(*release);
    }
    return out;
}

std::optional<std::string> parse_system_version(const std::string& kernel_release) {
    // The longest leading run of digits and dots: "6.1.0-18-amd64" gives "6.1.0"; with no other
    // character, npos takes the whole string.
    const auto end = kernel_release.find_first_not_of("0123456789.");
    const std::string numbers = kernel_release.substr(0, end);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 3) {
        const auto dot = numbers.find('.', start);
        // When no dot is left, the npos length takes the rest of the string.
        parts.push_back(numbers.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.size() < 3) {
        return std::nullopt;
    }
    for (const auto& part : parts) {
        if (part.empty()) {
            return std::nullopt;
        }
    }
    return parts[0] + "." + parts[1] + "." + parts[2];
}

std::string diagnostics_log(const std::filesystem::path& log_folder, const std::string& home) {
    // The newest lines are kept within the budget first, and then redaction uses the home folder.
    return redact_private(log_tail(read_log_lines(log_folder), kViewLogBudget), home);
}

}  // namespace tovimar::app::services
