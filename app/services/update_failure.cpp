/*
 * Passes a failure reason from the updater to the restarted program through one file.
 * record_update_failure writes the reason with private permissions. take_update_failure reads at
 * most kLongestReason bytes and deletes the file, so each reason is reported once.
 */
#include "app/services/update_failure.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/services/text.hpp"
#include "core/common/replace_file.hpp"

namespace tovimar::app::services {

namespace {

// More than any reason the updater gives; what is beyond it is not read.
constexpr std::size_t kLongestReason = 4096;

}  // namespace

void record_update_failure(const std::filesystem::path& update_folder, const std::string& reason) {
    std::error_code ignored;
    std::filesystem::create_directories(update_folder, ignored);
    replace_file(update_folder / kUpdateFailureName, reason, kPrivateFileMode);
}

std::optional<std::string> take_update_failure(const std::filesystem::path& update_folder) {
    const auto file = update_folder / kUpdateFailureName;
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO at that name from blocking
    // the open; the fstat check then admits only a regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes(kLongestReason, '\0');
    std::size_t done = 0;
    struct stat seen {};
    const bool regular = ::fstat(fd, &seen) == 0 && S_ISREG(seen.st_mode);
    // The loop retries on EINTR, and any other error or end of file stops it with what was read so
    // far.
    while (regular && done < bytes.size()) {
        const ssize_t read = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            break;
        }
        done += static_cast<std::size_t>(read);
    }
    ::close(fd);
    ::unlink(file.c_str());
    // The file was unlinked even when it was not regular, and only the bytes actually read are
    // kept.
    bytes.resize(done);
    const std::string reason = trim_white(utf8_lossy(bytes));
    if (!regular || reason.empty()) {
        return std::nullopt;
    }
    return reason;
}

}  // namespace tovimar::app::services
