/*
 * Keeps one screen-sharing token in a text file. read_share_token accepts the file's text only
 * after trimming and the usable_share_token check. write_share_token checks the token first, then
 * stores it through a 0600 temporary file beside the target that is synced, closed and renamed
 * over it. forget_share_token deletes the file. Failures come back as text with the failing path
 * in front, built from errno or std::error_code.
 */
#include "core/capture/portal/share_token_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tovimar {
namespace {

// Reads errno when called, so it must run before any other call that could change it.
std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

std::string_view trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Writes all of `text` to `fd`.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

bool usable_share_token(std::string_view text) {
    if (text.empty() || text.size() > kMaxShareTokenLength) {
        return false;
    }
    for (const char c : text) {
        // Rejects space, every control character, the zero byte, DEL and any byte above 0x7E.
        // Whether char is signed or not, bytes from 0x80 up fail one of the two tests.
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

std::optional<std::string> read_share_token(const std::filesystem::path& file) {
    if (file.empty()) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Read a little more than a token can be, so an oversized file is seen as such.
    std::string text(kMaxShareTokenLength + 8, '\0');
    // A single read of at most 520 bytes, shrunk by gcount to what the file held, so a 100000-byte
    // file yields 520 bytes and is rejected below.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    const std::string_view token = trimmed(text);
    // A raw size above 514 is refused even when it trims to a usable token. For example, 512
    // characters plus "\n" (513 bytes) pass, while 512 characters followed by ten blanks (520
    // bytes read) do not.
    if (text.size() > kMaxShareTokenLength + 2 || !usable_share_token(token)) {
        return std::nullopt;
    }
    return std::string(token);
}

Result<void, std::string> write_share_token(const std::filesystem::path& file,
                                            std::string_view token) {
    if (!usable_share_token(token)) {
        return unexpected(std::string("the system gave an unusable screen-sharing token"));
    }
    // The temporary sits in the same folder, so the rename stays on one file system and replaces
    // the target in one step.
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return unexpected(errno_text(temporary.string()));
    }
    // An older file left with wider permissions is narrowed too.
    const bool written =
        fchmod(fd, 0600) == 0 && write_all(fd, token) && write_all(fd, "\n") && fsync(fd) == 0;
    // The error text is taken now, before close and unlink can overwrite errno.
    const std::string failure = written ? std::string() : errno_text(temporary.string());
    // A close failure after a good write is reported as its own error; when the write already
    // failed, that earlier text is kept instead.
    if (close(fd) != 0 && written) {
        unlink(temporary.c_str());
        return unexpected(errno_text(temporary.string()));
    }
    if (!written) {
        unlink(temporary.c_str());
        return unexpected(failure);
    }
    // The rename happens only after fsync, so a reader sees either the old file or the whole new
    // one.
    if (rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string renamed = errno_text(file.string());
        unlink(temporary.c_str());
        return unexpected(renamed);
    }
    return {};
}

Result<void, std::string> forget_share_token(const std::filesystem::path& file) {
    std::error_code error;
    // remove reports a missing file by returning false without setting `error`, so only a real
    // failure reaches the check below.
    std::filesystem::remove(file, error);
    if (error) {
        return unexpected(file.string() + ": " + error.message());
    }
    return {};
}

}  // namespace tovimar
