/*
 * Unpacks a gzip-compressed tar into a target folder in two passes over the file. The first pass
 * checks every header (name, kind, entry count) and sums the file sizes against the limits. Free
 * disk space is then checked against that sum. The second pass checks every header again while it
 * makes folders and writes and flushes each file. Both passes share `for_each_checked_entry`. The
 * second shares a running byte total and the set of folders it made, and those folders are flushed
 * last, deepest first. Each step stops at the first error and returns its text.
 */
#include "app/services/archive_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string_view>

#include "app/services/program_run.hpp"
#include "core/common/replace_file.hpp"

namespace tovimar::app::services {

namespace {

// Used both as libarchive's read block and as the size of the stack buffer that file data is
// copied through.
constexpr std::size_t kReadBlock = 64 * 1024;
// Room that one entry takes on the disk beyond its bytes (its inode, a partly filled block).
constexpr std::uint64_t kEntryOverhead = 4096;

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archive_text(archive* reader) {
    const char* text = archive_error_string(reader);
    return text != nullptr ? text : "unknown error";
}

// Only gzip-compressed tar, as our packages are made.
Result<Reader, std::string> open_archive(const std::filesystem::path& file) {
    // The unique_ptr frees the reader on every return path, the failed open included.
    Reader reader(archive_read_new(), archive_read_free);
    if (!reader) {
        return unexpected(std::string("cannot read the archive: out of memory"));
    }
    // Only the gzip filter and the tar format are enabled on this reader.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), file.c_str(), kReadBlock) != ARCHIVE_OK) {
        return unexpected("cannot read the archive: " + archive_text(reader.get()));
    }
    return reader;
}

// The entry's name as a path relative to the target, or why it may not be unpacked.
Result<std::filesystem::path, std::string> checked_name(archive_entry* entry) {
    // Example: "./top/bin/app/" loses its leading "./" and one trailing slash, then is split at
    // each '/'. An empty part (from "a//b"), "." or ".." anywhere rejects the whole name, so
    // nothing can resolve outside the target.
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr || *raw == '\0') {
        return unexpected(std::string("the archive holds an entry without a name"));
    }
    std::string_view name = raw;
    const std::string shown(name);
    if (name.front() == '/') {
        return unexpected("the archive holds an absolute name: " + shown);
    }
    if (name.starts_with("./")) {
        name.remove_prefix(2);
    }
    if (name.ends_with('/')) {
        name.remove_suffix(1);
    }
    std::filesystem::path relative;
    std::size_t start = 0;
    // With `<=`, a name left empty after the trims ("./") still runs once and is rejected as an
    // empty part.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return unexpected("the archive holds a name that leaves its folder: " + shown);
        }
        relative /= std::string(part);
        start = end + 1;
    }
    // The first component must be kArchiveTopFolder, so every entry lands under that one folder of
    // the target.
    if (*relative.begin() != kArchiveTopFolder) {
        return unexpected(std::string("the archive holds something outside its folder ") +
                          kArchiveTopFolder + ": " + shown);
    }
    return relative;
}

// What one header allows: its name, whether it is a folder, and its size.
struct CheckedEntry {
    std::filesystem::path name;
    bool folder = false;
    std::uint64_t size = 0;
};

Result<CheckedEntry, std::string> check_entry(archive_entry* entry) {
    auto name = checked_name(entry);
    if (!name) {
        return unexpected(name.error());
    }
    const std::string shown = name->string();
    const auto type = archive_entry_filetype(entry);
    // A link is refused even when its type reads as a regular file but a symlink or hardlink
    // target is set.
    if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr ||
        archive_entry_hardlink(entry) != nullptr) {
        return unexpected("the archive holds a link: " + shown);
    }
    if (type == AE_IFDIR) {
        return CheckedEntry{*name, true, 0};
    }
    if (type != AE_IFREG) {
        return unexpected("the archive holds something that is neither a file nor a folder: " +
                          shown);
    }
    const la_int64_t size = archive_entry_size(entry);
    // An entry with no size, or a negative one, cannot be counted against the limits, so it is
    // refused.
    if (!archive_entry_size_is_set(entry) || size < 0) {
        return unexpected("the archive gives no size for " + shown);
    }
    return CheckedEntry{*name, false, static_cast<std::uint64_t>(size)};
}

std::string too_large_text(const UnpackLimits& limits) {
    return "the archive unpacks to more than " + std::to_string(limits.total_bytes) + " bytes";
}

// Reads the next header: the entry, nothing at the end, or the error.
Result<archive_entry*, std::string> next_header(archive* reader) {
    archive_entry* entry = nullptr;
    // Only ARCHIVE_OK is accepted, so ARCHIVE_WARN stops the unpacking like any other error.
    const int read = archive_read_next_header(reader, &entry);
    if (read == ARCHIVE_EOF) {
        return static_cast<archive_entry*>(nullptr);
    }
    if (read != ARCHIVE_OK) {
        return unexpected("cannot read the archive: " + archive_text(reader));
    }
    return entry;
}

// Reads `file` header by header; every entry is checked (its name, its kind, the number of entries)
// and handed to `use` with the reader positioned at its data. Stops at the first error, `use`'s
// included.
Result<void, std::string> for_each_checked_entry(
    const std::filesystem::path& file, const UnpackLimits& limits,
    const std::function<Result<void, std::string>(archive*, archive_entry*, const CheckedEntry&)>&
        use) {
    // Each call opens the file afresh, so the two passes read it twice and each sees the file as
    // it is at that moment.
    auto reader = open_archive(file);
    if (!reader) {
        return unexpected(reader.error());
    }
    std::uint64_t entries = 0;
    for (;;) {
        auto entry = next_header(reader->get());
        if (!entry) {
            return unexpected(entry.error());
        }
        if (*entry == nullptr) {
            return {};
        }
        auto checked = check_entry(*entry);
        if (!checked) {
            return unexpected(checked.error());
        }
        // The count rises before the test, so exactly `limits.entries` entries pass: with a limit
        // of 3, the fourth entry fails.
        if (++entries > limits.entries) {
            return unexpected("the archive holds more than " + std::to_string(limits.entries) +
                              " entries");
        }
        if (auto used = use(reader->get(), *entry, *checked); !used) {
            return used;
        }
    }
}

// First pass: every header is checked and the bounds are kept; returns the bytes to be written
// and the number of entries.
Result<std::pair<std::uint64_t, std::uint64_t>, std::string> survey(
    const std::filesystem::path& file, const UnpackLimits& limits) {
    std::uint64_t total = 0;
    std::uint64_t entries = 0;
    auto surveyed = for_each_checked_entry(
        file, limits,
        [&](archive* reader, archive_entry*,
            const CheckedEntry& checked) -> Result<void, std::string> {
            ++entries;
            // `total` never exceeds `total_bytes`, so the subtraction cannot wrap. With a limit of
            // 100, a total of 90 and an entry of 20, 20 > 10 and the survey stops.
            if (checked.size > limits.total_bytes - total) {
                return unexpected(too_large_text(limits));
            }
            total += checked.size;
            // The data must be skipped to reach the next header, since the survey writes nothing.
            if (archive_read_data_skip(reader) != ARCHIVE_OK) {
                return unexpected("cannot read the archive: " + archive_text(reader));
            }
            return {};
        });
    if (!surveyed) {
        return unexpected(surveyed.error());
    }
    return std::make_pair(total, entries);
}

Result<void, std::string> check_free_space(const std::filesystem::path& target, std::uint64_t bytes,
                                           std::uint64_t entries, const UnpackLimits& limits) {
    struct statvfs disk {};
    // The target must already exist for statvfs to answer.
    if (::statvfs(target.c_str(), &disk) != 0) {
        return unexpected("cannot see the free disk space: " + system_error_text(errno));
    }
    // f_bavail is counted in units of f_frsize and holds only the blocks an unprivileged process
    // may use. Example: 10 MB of files in 50 entries needs 10 MB + 50 × 4096 bytes + the spare
    // bytes.
    const std::uint64_t free_bytes =
        static_cast<std::uint64_t>(disk.f_bavail) * static_cast<std::uint64_t>(disk.f_frsize);
    const std::uint64_t needed = bytes + entries * kEntryOverhead + limits.spare_bytes;
    if (free_bytes < needed) {
        return unexpected(
            "not enough free disk space to unpack the update: " + std::to_string(needed) +
            " bytes needed, " + std::to_string(free_bytes) + " free");
    }
    return {};
}

// Makes the folder and its missing parents below the target; an existing one must be a real
// folder (never a link). Each is added to `made`, to be flushed once everything is written.
Result<void, std::string> make_folders(const std::filesystem::path& target,
                                       const std::filesystem::path& relative,
                                       std::set<std::filesystem::path>& made) {
    std::filesystem::path at = target;
    for (const auto& part : relative) {
        at /= part;
        // Only folders this call creates are added to `made`; an existing one is accepted but not
        // recorded.
        if (::mkdir(at.c_str(), 0755) == 0) {
            made.insert(at);
            continue;
        }
        struct stat seen {};
        // lstat does not follow links, so an existing link to a folder is refused. If the name
        // exists but is not a folder, errno still reads EEXIST and the message says so.
        if (errno != EEXIST || ::lstat(at.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) {
            return unexpected("cannot make the folder " + relative.string() + ": " +
                              (errno == EEXIST ? std::string("a file of that name is there")
                                               : system_error_text(errno)));
        }
    }
    return {};
}

Result<void, std::string> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write may store fewer bytes than asked, so the loop goes on from where it stopped; an
        // interrupted call is retried.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(system_error_text(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

// Writes one file's data and flushes it to the disk; `total` counts every byte written so far.
Result<void, std::string> write_file(archive* reader, archive_entry* entry,
                                     const std::filesystem::path& target,
                                     const CheckedEntry& checked, std::uint64_t& total,
                                     const UnpackLimits& limits,
                                     std::set<std::filesystem::path>& folders) {
    // The parents are made first because a tar may list a file before the entry of its folder.
    if (auto parents = make_folders(target, checked.name.parent_path(), folders); !parents) {
        return parents;
    }
    const auto path = target / checked.name;
    // Only the owner's execute bit is taken from the archive: any file carrying it gets 0755, any
    // other file 0644, and the process umask still applies.
    const mode_t mode = (archive_entry_perm(entry) & S_IXUSR) != 0 ? 0755 : 0644;
    // O_EXCL fails on any existing name, so a name listed twice cannot overwrite the earlier file.
    // O_NOFOLLOW refuses a link in the final place.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return unexpected("cannot write " + checked.name.string() + ": " +
                          (errno == EEXIST ? std::string("the archive names it twice")
                                           : system_error_text(errno)));
    }
    std::array<char, kReadBlock> buffer;
    std::uint64_t written = 0;
    Result<void, std::string> outcome;
    for (;;) {
        const la_ssize_t read = archive_read_data(reader, buffer.data(), buffer.size());
        if (read < 0) {
            outcome = unexpected("cannot read the archive: " + archive_text(reader));
            break;
        }
        if (read == 0) {
            break;
        }
        const auto size = static_cast<std::uint64_t>(read);
        // Two bounds are checked, the entry's own declared size and the limit for the whole
        // archive, both in subtraction form so that nothing can wrap.
        if (size > checked.size - written || size > limits.total_bytes - total) {
            outcome = unexpected(too_large_text(limits));
            break;
        }
        if (auto stored = write_all(fd, buffer.data(), static_cast<std::size_t>(read)); !stored) {
            outcome = unexpected("cannot write " + checked.name.string() + ": " + stored.error());
            break;
        }
        written += size;
        total += size;
    }
    // Data that ends before the header's size has been written is an error even though every read
    // succeeded.
    if (outcome && written != checked.size) {
        outcome = unexpected("the archive is cut short in " + checked.name.string());
    }
    // fsync runs only when everything before it succeeded.
    if (outcome && ::fsync(fd) != 0) {
        outcome =
            unexpected("cannot write " + checked.name.string() + ": " + system_error_text(errno));
    }
    // The descriptor is closed on every path, but a close error is reported only when no earlier
    // error is being returned.
    if (::close(fd) != 0 && outcome) {
        outcome =
            unexpected("cannot write " + checked.name.string() + ": " + system_error_text(errno));
    }
    return outcome;
}

}  // namespace

Result<void, std::string> unpack_installation_archive(const std::filesystem::path& archive,
                                                      const std::filesystem::path& target,
                                                      const UnpackLimits& limits) {
    // The survey finishes before anything is written, so an archive refused for its names, kinds,
    // entry count or size leaves the target untouched.
    auto sizes = survey(archive, limits);
    if (!sizes) {
        return unexpected(sizes.error());
    }
    if (auto room = check_free_space(target, sizes->first, sizes->second, limits); !room) {
        return room;
    }
    // The file may have changed since the first pass: everything is checked again.
    std::uint64_t total = 0;
    // The target itself is in the set, so its entry for the top folder is flushed as well.
    std::set<std::filesystem::path> folders{target};
    auto written = for_each_checked_entry(
        archive, limits,
        [&](struct archive* reader, archive_entry* entry,
            const CheckedEntry& checked) -> Result<void, std::string> {
            // Folder entries only make folders. `write_file` adds to `total` and to `folders`,
            // which later entries and the flush below depend on.
            return checked.folder
                       ? make_folders(target, checked.name, folders)
                       : write_file(reader, entry, target, checked, total, limits, folders);
        });
    if (!written) {
        return written;
    }
    // The files are on the disk already; now the folders' entries that name them.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        // std::set orders paths so that a parent sorts before everything below it, so the reverse
        // walk flushes deeper folders before their parents. When `flush_folder` fails, the errno
        // text is reported.
        if (!flush_folder(*folder)) {
            // The path is shown relative to the target's parent, so the message includes the
            // target's own name.
            return unexpected("cannot write the folder " +
                              folder->lexically_relative(target.parent_path()).string() + ": " +
                              system_error_text(errno));
        }
    }
    return {};
}

}  // namespace tovimar::app::services
