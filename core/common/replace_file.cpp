#include "core/common/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovimar {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Writes every byte, retrying short writes and interruptions.
std::error_code write_all(int fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

bool flush_folder(const std::filesystem::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool flushed = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;  // the caller may report why
    return flushed;
}

std::error_code replace_file(const std::filesystem::path& path, std::span<const char> bytes,
                             mode_t mode, const BeforeRename& before_rename, FileSync sync) {
    // A name of its own for this save ("receivers.json.new-Ab12Cd"), created exclusively with
    // mode 0600; fchmod then gives it the file's permissions.
    std::string name = path.string() + ".new-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    const std::filesystem::path temporary = name;
    std::error_code error;
    if (::fchmod(fd, mode) != 0) {
        error = last_error();
    }
    if (!error) {
        error = write_all(fd, bytes);
    }
    if (!error && sync == FileSync::Flushed && ::fsync(fd) != 0) {
        error = last_error();
    }
    if (::close(fd) != 0 && !error) {
        error = last_error();
    }
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    if (before_rename && !before_rename(temporary)) {
        return {};
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = last_error();
        ::unlink(temporary.c_str());
        return error;
    }
    if (sync == FileSync::Unflushed) {
        return {};
    }
    // Make the rename itself durable; a folder that cannot be synced is no reason to fail.
    flush_folder(path.parent_path());
    return {};
}

}  // namespace tovimar
