/*
 * Fetches an update archive and accepts it only when its SHA-256 matches one a source publishes.
 * download_update runs curl through run_program, first asking three sources in turn until one
 * yields a digest: the code host's release, then the primary and fallback sites' manifests. It
 * then empties the target folder and tries the primary site's copy before the code host's. The
 * release answer goes through digest_from_release and the manifests through digest_from_manifest;
 * file_sha256 hashes the downloaded file with OpenSSL's EVP interface. A stop request is checked
 * after each curl run, and each failed attempt or mismatch removes the file.
 */
#include "app/services/update_download.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/services/curl_post.hpp"
#include "app/services/text.hpp"

namespace tovimar::app::services {

namespace {

// The digests are compared as strings, so a valid one must be exactly 64 lower-case hex digits.
bool is_lower_hex64(const std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Only A..Z change, so an upper-case hex digest still compares equal to the computed lower-case
// one.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The SHA-256 a release description lists for the file, or the error of this source.
Result<std::string, std::string> digest_from_release(const nlohmann::json& release,
                                                     const std::string& name,
                                                     const std::string& download_address) {
    // The first asset with this name decides. A later asset of the same name is never looked at,
    // even when the first is refused below.
    const nlohmann::json* asset = nullptr;
    if (release.is_object() && release.contains("assets") && release["assets"].is_array()) {
        for (const auto& candidate : release["assets"]) {
            if (candidate.is_object() && candidate.contains("name") &&
                candidate["name"].is_string() && candidate["name"].get<std::string>() == name) {
                asset = &candidate;
                break;
            }
        }
    }
    if (asset == nullptr) {
        return unexpected("the release has no " + name);
    }
    const auto url = asset->find("browser_download_url");
    // The asset must point exactly at the code host address download_update builds, so an entry
    // naming any other location vouches for nothing.
    if (url == asset->end() || !url->is_string() || url->get<std::string>() != download_address) {
        return unexpected(std::string("the download address is not this project's"));
    }
    std::string candidate;
    const auto digest = asset->find("digest");
    if (digest != asset->end() && digest->is_string()) {
        const std::string text = digest->get<std::string>();
        // Only the lower-case prefix sha256: counts. What follows it is lower-cased, so upper-case
        // digits pass, while a SHA256: prefix leaves candidate empty and fails the check.
        if (text.size() >= 7 && text.starts_with("sha256:")) {
            candidate = text.substr(7);
        }
    }
    candidate = ascii_lower(candidate);
    if (!is_lower_hex64(candidate)) {
        return unexpected(std::string("the release lists no SHA-256 for the file"));
    }
    return candidate;
}

// The SHA-256 a version manifest lists for the file, or the error of this source.
Result<std::string, std::string> digest_from_manifest(const nlohmann::json& manifest,
                                                      const std::string& version,
                                                      const std::string& name) {
    // The manifest must name exactly the requested version. A site that already holds another
    // version gives no digest for this file.
    if (!manifest.is_object() || !manifest.contains("version") ||
        !manifest["version"].is_string() || manifest["version"].get<std::string>() != version) {
        return unexpected(std::string("the website holds another version"));
    }
    // A missing entry, a value that is not a string, and malformed hex all give the same error.
    if (manifest.contains("files") && manifest["files"].is_object() &&
        manifest["files"].contains(name) && manifest["files"][name].is_string()) {
        const std::string digest = ascii_lower(manifest["files"][name].get<std::string>());
        if (is_lower_hex64(digest)) {
            return digest;
        }
    }
    return unexpected(std::string("the website lists no SHA-256 for the file"));
}

Result<std::string, std::string> file_sha256(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return unexpected(system_error_text(errno));
    }
    // The unique_ptr frees the context on every return path.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> piece(65536);
    // The last read comes up short and sets eof and fail, but gcount still covers the bytes it
    // got, so they are hashed before the loop ends.
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // Only bad() marks a read error; eof and fail are the normal end of the file.
        if (in.bad()) {
            return unexpected(system_error_text(errno));
        }
        EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    return hex_lower(digest, size);
}

}  // namespace

// Each byte gives its high nibble, then its low nibble, so 0xA7 becomes a7.
std::string hex_lower(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::string installer_name(const std::string& version, bool chinese) {
    return "Tovimar-Desktop-" + version + "-linux-x64-" + (chinese ? "zh-CN" : "en-US") + ".tar.gz";
}

// Callers append their own arguments, so --disable stays first. The connection gets 10 seconds and
// the whole transfer 900 seconds.
std::vector<std::string> curl_base_arguments() {
    return {
        "--disable", "--fail",        "--silent", "--show-error",      "--location", "--proto",
        "=https",    "--proto-redir", "=https",   "--connect-timeout", "10",         "--max-time",
        "900"};
}

std::string curl_failure_text(const ProgramOutcome& run) {
    // Standard error may hold several lines and any bytes, so only its first line is kept, made
    // valid UTF-8 and trimmed. curl's own lines already begin with curl:, so the result reads like
    // curl: curl: (22) ....
    const std::string line = trim_white(first_line(utf8_lossy(run.errors)));
    if (!line.empty()) {
        return "curl: " + line;
    }
    return "curl: " + exit_status_text(run.exited, run.exit_code, run.signal);
}

Result<std::filesystem::path, std::string> download_update(const Deployment& where,
                                                           const std::string& version, bool chinese,
                                                           const std::filesystem::path& folder) {
    // Uses the product's default limits and no stop signal.
    return download_update(where, version, chinese, folder, DownloadLimits{});
}

Result<std::filesystem::path, std::string> download_update(const Deployment& where,
                                                           const std::string& version, bool chinese,
                                                           const std::filesystem::path& folder,
                                                           const DownloadLimits& limits,
                                                           const StopSignal* stop) {
    // The version goes into the archive name and every address, so it is checked before anything
    // is built or fetched.
    if (!is_version_text(version)) {
        return unexpected(std::string("not a version"));
    }
    const std::string name = installer_name(version, chinese);
    const std::string tag = "desktop-v" + version;
    const std::string code_download_address = where.code_download + "/" + tag + "/" + name;
    const std::string sources[] = {
        where.code_api + "/releases/tags/" + tag,
        where.web_primary + "/desktop/latest.json",
        where.web_fallback + "/desktop/latest.json",
    };

    std::string expected;
    std::string last_error;
    // Each failure overwrites last_error, so the error reported is that of the last source tried.
    // When all three fail, that is the fallback site's error.
    for (int source = 0; source < 3 && expected.empty(); ++source) {
        ProgramRun run;
        run.program = "curl";
        run.arguments = curl_base_arguments();
        run.arguments.insert(run.arguments.end(),
                             {"--header", "Accept: application/vnd.github+json", sources[source]});
        run.output_limit = limits.lookup_bytes;
        run.stop = stop;
        auto finished = run_program(run);
        // This is checked before the outcome, since a stopped curl also looks like a failed one.
        if (stop != nullptr && stop->requested()) {
            return unexpected(std::string(kStoppedText));
        }
        // Here curl could not be run at all, for instance because it was not found. Another source
        // would not change that, so the whole download ends here.
        if (!finished) {
            return unexpected("curl: " + finished.error());
        }
        // An answer cut at lookup_bytes is incomplete, so it is reported like any answer that is
        // not JSON.
        if (finished->output_over_limit) {
            last_error = "the release description is not JSON";
            continue;
        }
        if (!finished->exited || finished->exit_code != 0) {
            last_error = curl_failure_text(*finished);
            continue;
        }
        // Passing false makes a bad body come back as a discarded value instead of throwing.
        const auto answer = nlohmann::json::parse(finished->output, nullptr, false);
        if (answer.is_discarded()) {
            last_error = "the release description is not JSON";
            continue;
        }
        auto digest = source == 0 ? digest_from_release(answer, name, code_download_address)
                                  : digest_from_manifest(answer, version, name);
        if (digest) {
            expected = *digest;
        } else {
            last_error = digest.error();
        }
    }
    if (expected.empty()) {
        return unexpected(last_error);
    }

    std::error_code error;
    // An error here is ignored because the folder may not exist yet. It is then cleared so that
    // only create_directories decides the outcome.
    std::filesystem::remove_all(folder, error);
    error.clear();
    std::filesystem::create_directories(folder, error);
    if (error) {
        return unexpected(error.message());
    }
    const std::filesystem::path target = folder / name;
    // Both copies must match the one digest found above.
    const std::string addresses[] = {where.web_primary + "/desktop/" + version + "/" + name,
                                     code_download_address};
    bool downloaded = false;
    for (const auto& address : addresses) {
        ProgramRun run;
        run.program = "curl";
        run.arguments = curl_base_arguments();
        // --max-filesize lets curl refuse a file with an announced length that is too large;
        // output_limit bounds what run_program writes when no length is announced.
        run.arguments.insert(run.arguments.end(),
                             {"--max-filesize", std::to_string(limits.installer_bytes), address});
        run.output_file = target;
        run.output_limit = limits.installer_bytes;
        run.stop = stop;
        auto finished = run_program(run);
        if (stop != nullptr && stop->requested()) {
            // The partial file is removed so that no unchecked archive remains.
            std::filesystem::remove(target, error);
            return unexpected(std::string(kStoppedText));
        }
        if (!finished) {
            std::filesystem::remove(target, error);
            return unexpected("curl: " + finished.error());
        }
        if (finished->exited && finished->exit_code == 0 && !finished->output_over_limit) {
            downloaded = true;
            break;
        }
        std::filesystem::remove(target, error);
        // An over-limit run is reported by its size, other failures by curl's text. When both
        // addresses fail, the caller sees the code host's error.
        last_error = finished->output_over_limit
                         ? "curl: the file is larger than " +
                               std::to_string(limits.installer_bytes) + " bytes"
                         : curl_failure_text(*finished);
    }
    if (!downloaded) {
        return unexpected(last_error);
    }
    auto digest = file_sha256(target);
    if (!digest) {
        return unexpected(digest.error());
    }
    // Both sides are 64 lower-case hex digits here, so a plain string comparison decides.
    if (*digest != expected) {
        std::filesystem::remove(target, error);
        return unexpected(std::string("the downloaded file does not match its SHA-256"));
    }
    return target;
}

}  // namespace tovimar::app::services
