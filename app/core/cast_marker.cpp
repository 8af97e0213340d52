/*
 * Opening the ofstream with trunc creates an empty file that closes at scope end; every filesystem
 * error lands in a discarded error_code.
 */
#include "app/core/cast_marker.hpp"

#include <fstream>
#include <system_error>

namespace tovimar::app {

void set_casting_marker(const std::filesystem::path& folder, bool on) {
    std::error_code ignored;
    const std::filesystem::path marker = folder / kCastingMarkerName;
    if (on) {
        if (!folder.empty()) {
            std::filesystem::create_directories(folder, ignored);
        }
        std::ofstream file(marker, std::ios::binary | std::ios::trunc);
    } else {
        std::filesystem::remove(marker, ignored);
    }
}

}  // namespace tovimar::app
