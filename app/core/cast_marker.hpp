// "casting.marker": an empty file in the application data folder that exists exactly while a cast
// runs. A marker found at start-up means the previous run ended during a cast without stopping it.
#pragma once

#include <filesystem>

namespace tovimar::app {

inline constexpr const char* kCastingMarkerName = "casting.marker";

// on: creates the folder and the (empty) marker; off: removes it. Failures are ignored.
void set_casting_marker(const std::filesystem::path& folder, bool on);

}  // namespace tovimar::app
