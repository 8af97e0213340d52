#include "app/services/update_swap.hpp"

#include <unistd.h>

#include "app/services/program_run.hpp"
#include "app/services/update_download.hpp"

namespace tovimar::app::services {

namespace {

std::filesystem::path sibling(const std::filesystem::path& folder, const char* suffix) {
    return folder.parent_path() / (folder.filename().string() + suffix);
}

}  // namespace

Result<std::filesystem::path, std::string> swap_installation(
    const std::filesystem::path& archive, const std::filesystem::path& installation) {
    const auto staging = sibling(installation, ".new");
    const auto old = sibling(installation, ".old");
    std::error_code error;
    std::filesystem::remove_all(staging, error);
    std::filesystem::create_directories(staging, error);
    if (error) {
        return unexpected("cannot make " + staging.string() + ": " + error.message());
    }
    ProgramRun tar;
    tar.program = "tar";
    tar.arguments = {"--extract",      "--gzip",      "--no-same-owner", "--file",
                     archive.string(), "--directory", staging.string()};
    auto unpacked = run_program(tar);
    if (!unpacked || !unpacked->exited || unpacked->exit_code != 0) {
        std::filesystem::remove_all(staging, error);
        return unexpected("cannot unpack the archive: " +
                          (unpacked ? unpacked->errors : unpacked.error()));
    }
    const auto unpacked_folder = staging / "tovimar-desktop";
    const auto new_program = unpacked_folder / "bin" / "tovimar-desktop";
    if (!std::filesystem::is_regular_file(new_program, error) ||
        ::access(new_program.c_str(), X_OK) != 0) {
        std::filesystem::remove_all(staging, error);
        return unexpected(std::string("the archive holds no program"));
    }
    std::filesystem::remove_all(old, error);
    std::filesystem::rename(installation, old, error);
    if (error) {
        std::filesystem::remove_all(staging, error);
        return unexpected("cannot move the installation aside: " + error.message());
    }
    std::filesystem::rename(unpacked_folder, installation, error);
    if (error) {
        const std::string why = error.message();
        std::filesystem::rename(old, installation, error);
        std::filesystem::remove_all(staging, error);
        return unexpected("cannot put the new installation in place: " + why);
    }
    std::filesystem::remove_all(staging, error);
    std::filesystem::remove_all(old, error);
    return installation / "bin" / "tovimar-desktop";
}

void install_desktop_entry(const std::filesystem::path& installation,
                           const std::filesystem::path& data_home) {
    std::error_code ignored;
    const auto entry = installation / "share" / "applications" / "tovimar-desktop.desktop";
    if (std::filesystem::exists(entry, ignored)) {
        std::filesystem::create_directories(data_home / "applications", ignored);
        std::filesystem::copy_file(entry, data_home / "applications" / "tovimar-desktop.desktop",
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    }
    const auto icons = installation / "share" / "icons";
    if (std::filesystem::exists(icons, ignored)) {
        std::filesystem::copy(icons, data_home / "icons",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing,
                              ignored);
    }
}

}  // namespace tovimar::app::services
