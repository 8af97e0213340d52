#include "core/common/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tovimar {
namespace {

// The lock file holds nothing secret, and another user's copy of the program never shares it.
constexpr mode_t kLockFileMode = 0644;

}  // namespace

Result<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
        return unexpected(std::error_code(errno, std::system_category()));
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const std::error_code error(errno, std::system_category());
            ::close(fd);
            return unexpected(error);
        }
    }
    return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::close(fd_);  // closing the only descriptor of the open file releases its lock
    }
}

}  // namespace tovimar
