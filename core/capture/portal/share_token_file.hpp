// The remembered permission to share a screen or window: the ScreenCast portal's restore token.
//
// When the person has once chosen what to share, the portal hands back a token that lets the next
// capture share the same thing again without asking. Each token works once: every capture that
// starts with it gets a new one, which replaces it in the file. The file holds the token as text
// and nothing else; it is readable by its owner only (0600) and written whole (a temporary file
// renamed over it), so a crash never leaves half a token. A file that holds anything that could not
// be a token (empty, too long, not printable ASCII) counts as no token.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace tovimar {

// Longest token taken from the file; the portals' tokens are UUIDs (36 characters).
inline constexpr std::size_t kMaxShareTokenLength = 512;

// True when `text` can be sent to the portal as a token.
bool usable_share_token(std::string_view text);

// The token in `file`, or nothing when the path is empty, the file is missing or unreadable, or
// its text is no usable token. Surrounding white space (a final newline) is ignored.
std::optional<std::string> read_share_token(const std::filesystem::path& file);

// Replaces the file's token (0600, temporary file and rename). Returns the error's text.
Result<void, std::string> write_share_token(const std::filesystem::path& file,
                                            std::string_view token);

// Removes the file; a missing file counts as removed. Returns the error's text.
Result<void, std::string> forget_share_token(const std::filesystem::path& file);

}  // namespace tovimar
