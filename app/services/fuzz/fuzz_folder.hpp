// A private folder for the services' fuzz targets, which read what they test from files: made once
// under the temporary folder and removed when the run ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tovimar::app::services::fuzzing {

inline const std::filesystem::path& fuzz_folder() {
    static const std::filesystem::path folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tovimar-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(fuzz_folder(), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// Writes `bytes` to `name` in the folder.
inline void put_file(const std::string& name, std::string_view bytes) {
    std::ofstream out(fuzz_folder() / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void remove_file(const std::string& name) {
    std::error_code ignored;
    std::filesystem::remove(fuzz_folder() / name, ignored);
}

}  // namespace tovimar::app::services::fuzzing
