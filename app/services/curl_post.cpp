/*
 * Runs the system curl as a child program for one POST. BodyFile puts the body in a private
 * temporary file that lives exactly as long as the call. post_arguments builds curl's argument
 * list around that file. post_via_curl tries the primary and then the fallback base address with
 * the same file, stopping at the first run that yields a reply or an unreadable answer. The
 * debug_text overloads and exit_status_text format outcomes and exit states for messages and logs.
 */
#include "app/services/curl_post.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "app/services/program_run.hpp"
#include "app/services/text.hpp"
#include "core/common/quoted_text.hpp"

namespace tovimar::app::services {

namespace {

// A body file of the call's own: unique name, mode 0600, removed when the call ends.
class BodyFile {
  public:
    static Result<BodyFile, std::string> write(const std::filesystem::path& folder,
                                               const std::string& body) {
        // mkostemps replaces the six X's and leaves the 4-byte ".txt" suffix in place. O_CLOEXEC
        // keeps the descriptor out of child programs started by other threads in the meantime.
        std::string name = (folder / "post-XXXXXX.txt").string();
        const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
        if (fd < 0) {
            return unexpected(system_error_text(errno));
        }
        // The owner exists before the first write, so every failure below unlinks the partly
        // written file through the destructor.
        BodyFile file(name);
        std::size_t done = 0;
        while (done < body.size()) {
            const ssize_t written = ::write(fd, body.data() + done, body.size() - done);
            // An interrupted write is retried. A zero-byte write counts as failure so the loop
            // cannot spin. errno is saved before close, which may overwrite it.
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                const int error = errno;
                ::close(fd);
                return unexpected(system_error_text(error));
            }
            done += static_cast<std::size_t>(written);
        }
        if (::close(fd) != 0) {
            return unexpected(system_error_text(errno));
        }
        return file;
    }
    // The moved-from object gets an empty path, so exactly one owner unlinks the file.
    BodyFile(BodyFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    BodyFile& operator=(BodyFile&&) = delete;
    ~BodyFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    const std::string& path() const { return path_; }

  private:
    explicit BodyFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

std::vector<std::string> post_arguments(const std::string& content_type,
                                        const std::vector<std::string>& header_lines,
                                        const std::string& body_path, const std::string& url) {
    // "--disable" must be curl's first argument to stop it reading the user's curlrc. "=https"
    // allows no protocol but HTTPS. Curl gets 15 seconds to connect and 90 in total.
    std::vector<std::string> arguments = {"--disable",
                                          "--silent",
                                          "--show-error",
                                          "--proto",
                                          "=https",
                                          "--connect-timeout",
                                          "15",
                                          "--max-time",
                                          "90",
                                          "--request",
                                          "POST",
                                          "--header",
                                          "Content-Type: " + content_type};
    for (const auto& line : header_lines) {
        arguments.push_back("--header");
        arguments.push_back(line);
    }
    arguments.push_back("--data-binary");
    // "@path" makes curl read the body from the file. --data-binary sends its bytes unchanged,
    // including line feeds and NUL.
    arguments.push_back("@" + body_path);
    arguments.push_back("--write-out");
    // The status is appended on a line of its own after the body, which is the split
    // read_curl_answer expects.
    arguments.push_back("\n%{http_code}");
    arguments.push_back(url);
    return arguments;
}

}  // namespace

std::string exit_status_text(bool exited, int exit_code, int signal) {
    if (!exited) {
        return "signal " + std::to_string(signal);
    }
    // The unsigned view makes a negative code print in hex: -1 becomes "exit code: 0xffffffff",
    // while 7 stays "exit code: 7".
    const auto code = static_cast<unsigned int>(exit_code);
    if ((code & 0x80000000u) != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", code);
        return std::string("exit code: ") + hex;
    }
    return "exit code: " + std::to_string(code);
}

PostOutcome post_via_curl(const Deployment& where, const std::string& path,
                          const std::string& content_type,
                          const std::vector<std::string>& header_lines, const std::string& body,
                          const std::filesystem::path& work_folder, const StopSignal* stop) {
    // An already requested stop returns before any folder or file is created.
    if (stop != nullptr && stop->requested()) {
        return unexpected(SubmitError::network(kStoppedText));
    }
    std::error_code error;
    std::filesystem::create_directories(work_folder, error);
    if (error) {
        return unexpected(SubmitError::network(error.message()));
    }
    auto file = BodyFile::write(work_folder, body);
    if (!file) {
        return unexpected(SubmitError::network(file.error()));
    }
    // An absolute path lets curl find the body file regardless of the working directory it runs
    // in.
    const std::string absolute = std::filesystem::absolute(file->path()).string();
    std::string last_error = "no address";
    // A failure to start or a failing curl run records its reason and moves to the next address.
    // An oversize or unparsable answer returns at once, because a server did answer. Any parsed
    // HTTP status returns as a reply.
    for (const std::string* base : {&where.web_primary, &where.web_fallback}) {
        ProgramRun run;
        run.program = "curl";
        run.arguments = post_arguments(content_type, header_lines, absolute, *base + path);
        run.output_limit = kMaxPostAnswerBytes;
        run.stop = stop;
        auto finished = run_program(run);
        if (stop != nullptr && stop->requested()) {
            return unexpected(
                SubmitError::network(kStoppedText));  // a late answer counts for nothing
        }
        if (!finished) {
            // A start failure, for example "No such file or directory" when curl is not on PATH,
            // is prefixed with "curl: ".
            last_error = "curl: " + finished.error();
            continue;
        }
        if (finished->output_over_limit) {
            return unexpected(SubmitError::network("unreadable answer"));
        }
        if (!finished->exited || finished->exit_code != 0) {
            // curl's own first error line, for example "curl: (52) Empty reply from server",
            // becomes the reason; only an empty error stream falls back to the exit status text.
            last_error = trim_white(first_line(utf8_lossy(finished->errors)));
            if (last_error.empty()) {
                last_error =
                    exit_status_text(finished->exited, finished->exit_code, finished->signal);
            }
            continue;
        }
        std::optional<HttpReply> reply = read_curl_answer(finished->output);
        if (!reply) {
            return unexpected(SubmitError::network("unreadable answer"));
        }
        return std::move(*reply);
    }
    // Only the last address tried gives its reason; the primary's reason is overwritten.
    return unexpected(SubmitError::network(last_error));
}

std::string debug_text(const SubmitError& error) {
    if (error.kind == SubmitError::Kind::Status) {
        return "Status(" + std::to_string(error.status) + ")";
    }
    // quoted_text supplies the quotes and escapes seen in the log, for example Network("curl:
    // x\\y").
    return "Network(" + quoted_text(error.text) + ")";
}

std::string debug_text(const HttpReply& reply) {
    return "(" + std::to_string(reply.status) + ", " + quoted_text(reply.body) + ")";
}

// An outcome wraps the reply or error form in Ok(...) or Err(...).
std::string debug_text(const PostOutcome& outcome) {
    if (outcome) {
        return "Ok(" + debug_text(outcome.value()) + ")";
    }
    return "Err(" + debug_text(outcome.error()) + ")";
}

}  // namespace tovimar::app::services
