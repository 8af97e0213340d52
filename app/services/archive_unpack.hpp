// Unpacking an update's archive without trusting its shape.
//
// The archive is checked against its published SHA-256 before it gets here, but a matching hash
// only says that the archive is the one that was published, not that it is harmless to unpack. So
// only what an installation of ours holds is written: folders and regular files, all under
// "tovimar-desktop/" (a leading "./" is allowed), with no links of any kind (symbolic or hard), no
// device, pipe or socket, no ".." or "." and no absolute name, each name once. Nothing outside the
// target folder is ever created, written or followed. A first pass reads every header and checks
// all of that, the number of entries and the total size against their bounds, and the free space
// on the target's disk; only then does a second pass write the files, counting what it really
// writes against the same bounds. A cut-off or corrupt archive fails in either pass. What the
// second pass writes is flushed to the disk before it returns (each file, then each folder it made
// and the target), so that an installation put in place afterwards cannot lose its files' bytes
// to a power cut.
//
// Files keep their owner's execute bit (mode 0755 or 0644); folders are 0755. Set-user-id and the
// like never come from an archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/common/result.hpp"

namespace tovimar::app::services {

struct UnpackLimits {
    // What the files may hold together once unpacked.
    std::uint64_t total_bytes = 1'000'000'000;
    // How many entries (files and folders) the archive may hold.
    std::uint64_t entries = 20'000;
    // Free space that must remain on the disk after unpacking.
    std::uint64_t spare_bytes = 64ull * 1024 * 1024;
};

// The name of the one top folder an archive may hold.
inline constexpr const char* kArchiveTopFolder = "tovimar-desktop";

// Unpacks the gzip-compressed tar archive into `target` (an empty folder that exists). On failure
// the target may hold part of the archive; the caller removes it. The error says why.
Result<void, std::string> unpack_installation_archive(const std::filesystem::path& archive,
                                                      const std::filesystem::path& target,
                                                      const UnpackLimits& limits = {});

}  // namespace tovimar::app::services
