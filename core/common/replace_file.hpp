// replace_file: writes a file whole so that a crash never leaves it half written.
//
// The identity, the paired-receiver store and the usage statistics are small files rewritten
// whole. Writing straight over them would lose every pin (or the key, or the counts) if the program
// died mid-write, so the new content goes to a temporary file in the same folder, is flushed to the
// disk, and is then renamed over the old file: a reader sees either the old content or the new,
// never a mix. Every call writes a temporary file of its own, so two saves at once (two threads,
// two processes) never write into the same file; the last rename wins whole.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>

namespace tovimar {

// Permissions of files that hold nothing secret (the store, the certificate).
inline constexpr mode_t kPublicFileMode = 0644;
// Permissions of the private key: readable and writable by its owner only.
inline constexpr mode_t kPrivateFileMode = 0600;

// Called with the temporary file's path after it is complete and before it is renamed over the old
// file; returning false stops there, as a crash would (tests use it to check that the old file
// survives).
using BeforeRename = std::function<bool(const std::filesystem::path& temporary)>;

// Whether the new content is flushed to the disk before the rename. Both ways a reader sees the old
// or the new content whole; without the flush a power cut may still lose the change (fine for
// counts that are written often on a path where a flush would hold up the user).
enum class FileSync { Flushed, Unflushed };

// Flushes a folder's own entries (what was created, renamed or removed in it) to the disk; false,
// with errno set, when the folder cannot be opened or flushed.
bool flush_folder(const std::filesystem::path& folder);

// Replaces the file at path with bytes, created with the given permissions. Returns the I/O error,
// or an empty error_code on success.
std::error_code replace_file(const std::filesystem::path& path, std::span<const char> bytes,
                             mode_t mode, const BeforeRename& before_rename = {},
                             FileSync sync = FileSync::Flushed);

}  // namespace tovimar
