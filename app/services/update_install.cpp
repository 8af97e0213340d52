/*
 * Runs an update the page asks for. install_update refuses while a cast runs or another update
 * holds the process-wide flag, and accepts only a program inside its per-user installation. It
 * then downloads and checks the archive, checks again for a cast or a stop, and starts the helper
 * detached before asking the program to quit. per_user_installation finds the installation folder
 * from the environment, lies_inside tests containment lexically, and launch_installer starts the
 * helper that sits next to the program. Each callback in the inputs is called only when set.
 */
#include "app/services/update_install.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "app/services/program_run.hpp"
#include "app/services/update_download.hpp"

namespace tovimar::app::services {

namespace {

constexpr const char* kInstallationName = "tovimar-desktop";
constexpr const char* kHelperName = "tovimar-updater";

// This flag is shared by all threads. It is true while some install_update holds its turn.
std::atomic<bool> update_running{false};

// Clears the running flag when the update ends, whichever way.
struct UpdateTurn {
    // exchange returns the old value, so only the call that found the flag false gets the turn. A
    // concurrent call gets taken false, so its destructor leaves the flag alone.
    bool taken = !update_running.exchange(true);
    ~UpdateTurn() {
        if (taken) {
            update_running = false;
        }
    }
};

}  // namespace

std::optional<std::filesystem::path> per_user_installation(const std::string& data_home,
                                                           const std::string& home) {
    // Only absolute values count: XDG_DATA_HOME first, then HOME/.local/share. With neither,
    // install_update answers manual.
    if (!data_home.empty() && data_home.front() == '/') {
        return std::filesystem::path(data_home) / kInstallationName;
    }
    if (!home.empty() && home.front() == '/') {
        return std::filesystem::path(home) / ".local" / "share" / kInstallationName;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> per_user_installation() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    return per_user_installation(data_home != nullptr ? data_home : "",
                                 home != nullptr ? home : "");
}

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Paths are compared element by element after lexical normalization, without resolving
    // symbolic links. With folder /a/b, /a/b/c is inside, while /a/b itself and /a/bc are not.
    const auto inner = path.lexically_normal();
    const auto outer = folder.lexically_normal();
    auto a = inner.begin();
    for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
        if (b->empty() && std::next(b) == outer.end()) {
            break;  // a trailing separator
        }
        if (a == inner.end() || *a != *b) {
            return false;
        }
    }
    // The path must have at least one element beyond the folder.
    return a != inner.end();
}

Result<void, std::string> launch_installer(const std::filesystem::path& archive,
                                           const std::filesystem::path& program,
                                           const std::filesystem::path& installation,
                                           int wait_for) {
    const auto helper = program.parent_path() / kHelperName;
    // A negative wait_for makes the helper wait for this process, which quits once the launch
    // succeeds.
    const int pid = wait_for < 0 ? static_cast<int>(::getpid()) : wait_for;
    auto started = start_detached(
        helper.string(), {"--wait", std::to_string(pid), "--archive", archive.string(),
                          "--installation", installation.string(), "--program", program.string()});
    if (!started) {
        return unexpected(started.error());
    }
    return {};
}

Result<std::string, std::string> install_update(const InstallUpdateInputs& inputs) {
    // This is checked before the turn is taken, so a refusal here leaves the flag untouched.
    if (inputs.cast_running && inputs.cast_running()) {
        return unexpected(std::string("busy"));
    }
    UpdateTurn turn;
    if (!turn.taken) {
        return unexpected(std::string("busy"));
    }
    // A program outside the per-user installation cannot be replaced this way, so the page is told
    // to update by hand.
    if (!inputs.installation || !lies_inside(inputs.program, *inputs.installation)) {
        return unexpected(std::string("manual"));
    }
    // The page's text reaches the log only once it is known to be a version.
    if (!is_version_text(inputs.version)) {
        if (inputs.log) {
            inputs.log("update: failed: not a version");
        }
        return unexpected(std::string("not a version"));
    }
    if (inputs.log) {
        inputs.log("update: fetching " + inputs.version);
    }
    auto archive = download_update(inputs.where, inputs.version, inputs.chinese,
                                   inputs.update_folder, DownloadLimits{}, inputs.stop);
    if (!archive) {
        if (inputs.log) {
            inputs.log("update: failed: " + archive.error());
        }
        return unexpected(archive.error());
    }
    if (inputs.log) {
        inputs.log("update: " + archive->string() + " checked");
    }
    // A cast may have started while the archive was downloading; the program may be ending.
    if (inputs.cast_running && inputs.cast_running()) {
        return unexpected(std::string("busy"));
    }
    if (inputs.stop != nullptr && inputs.stop->requested()) {
        return unexpected(std::string(kStoppedText));
    }
    // When inputs.launch is set, it replaces the helper start and gets the same archive, program
    // and installation.
    auto launched = inputs.launch
                        ? inputs.launch(*archive, inputs.program, *inputs.installation)
                        : launch_installer(*archive, inputs.program, *inputs.installation);
    if (!launched) {
        return unexpected(launched.error());
    }
    // Usage is counted and quit is called only after a successful launch. The returned text tells
    // the page that installing has begun.
    if (inputs.count_usage) {
        inputs.count_usage("update.installed");
    }
    if (inputs.quit) {
        inputs.quit();
    }
    return std::string("installing");
}

}  // namespace tovimar::app::services
