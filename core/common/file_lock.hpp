// FileLock: an exclusive lock on a small lock file, held by threads and processes alike.
//
// The paired-receiver store and the usage statistics are changed by several threads, and possibly
// by a second copy of the program at the same moment (a user's second start, or the updater's new
// program starting while the old one ends). Each change must read the file, change it and write it
// back as one step, or one writer undoes another's change.
// The lock is flock(2) on a lock file beside the data: it is bound to the open file, so two threads
// of one process exclude each other as two processes do, and the system drops it when the holder
// dies. The lock file is never removed (removing it would let two holders lock two different
// files).
#pragma once

#include <filesystem>
#include <system_error>

#include "core/common/result.hpp"

namespace tovimar {

class FileLock {
  public:
    // Blocks until this caller holds the lock on the file at path, which is created (mode 0644)
    // when missing. The error is the system's.
    static Result<FileLock, std::error_code> acquire(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();  // releases the lock

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tovimar
