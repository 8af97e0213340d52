// Why an update failed, told by the updater to the old version it starts again.
//
// A person who pressed "update now" and sees the old version come back is owed the reason, not
// only the log. Before the updater starts the old program after a failed update (a refused
// archive, no room, a new version that does not start or does not run), it writes the reason to
// "failed.txt" in the update work folder; the page of the program that comes back asks for it once
// at its start (the command update_failure), which takes it: read and removed, so it is said once.
// A new download empties the work folder, so a reason never outlives the next update.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tovimar::app::services {

inline constexpr const char* kUpdateFailureName = "failed.txt";

// Writes the reason (creating the folder when needed); failures are ignored: the log has it.
void record_update_failure(const std::filesystem::path& update_folder, const std::string& reason);

// The recorded reason (as UTF-8, at most a few kilobytes), removed once read; nothing when there
// is none.
std::optional<std::string> take_update_failure(const std::filesystem::path& update_folder);

}  // namespace tovimar::app::services
