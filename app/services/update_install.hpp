// install_update: from the page's "update now" to the new version running.
//
// Only a per-user installation updates itself: the program must lie inside
// $XDG_DATA_HOME/tovimar-desktop (~/.local/share/tovimar-desktop when unset); any other (a system
// package, a build folder) answers "manual" and the page opens the release page instead. After the
// archive is downloaded and checked, our helper program tovimar-updater is started detached with an
// argument list; it waits for this process to end, unpacks the archive beside the installation,
// swaps the folders by rename and starts the new program, keeping the old folder until the new
// program signs that it runs; the old one comes back and is started again when anything failed
// (updater/main.cpp). Then the application quits.
//
// Only one update runs at a time (a second one answers "busy"), and a cast that started during the
// download also makes it answer "busy" before anything is launched.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/deployment/deployment.hpp"
#include "core/common/result.hpp"
#include "core/common/stop_signal.hpp"

namespace tovimar::app::services {

// The per-user installation folder for an XDG_DATA_HOME and HOME (either may be empty).
std::optional<std::filesystem::path> per_user_installation(const std::string& data_home,
                                                           const std::string& home);
// The same from this process's environment.
std::optional<std::filesystem::path> per_user_installation();

// Whether the path lies inside the folder, compared component by component.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Starts tovimar-updater (beside the program) detached for the archive, to go ahead once the
// process wait_for (this one by default; 0: none) has ended; the error text when it cannot start.
Result<void, std::string> launch_installer(const std::filesystem::path& archive,
                                           const std::filesystem::path& program,
                                           const std::filesystem::path& installation,
                                           int wait_for = -1);

struct InstallUpdateInputs {
    Deployment where;
    std::string version;
    bool chinese = false;
    std::function<bool()> cast_running;
    std::filesystem::path program;                      // the running program
    std::optional<std::filesystem::path> installation;  // per_user_installation()
    std::filesystem::path update_folder;                // the local folder's "update"
    std::function<void(const std::string&)> log;
    std::function<void(const std::string&)> count_usage;
    std::function<void()> quit;
    // The program is ending: the download is given up and nothing is launched.
    const StopSignal* stop = nullptr;
    // launch_installer by default.
    std::function<Result<void, std::string>(
        const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&)>
        launch;
};

// "installing", or the error text ("busy", "manual", "not a version", a download's failure).
Result<std::string, std::string> install_update(const InstallUpdateInputs& inputs);

}  // namespace tovimar::app::services
