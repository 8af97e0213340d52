// tovimar-updater: finishes an update after the application has quit.
//
//   tovimar-updater --wait PID --archive FILE --installation DIR --program PATH
//
// It waits for the process PID to end, unpacks the checked archive beside the installation, swaps
// the folders by rename and starts the new program; when anything fails it starts the old program
// (PATH) again. The application starts it detached, with an argument list (no shell).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/services/program_run.hpp"
#include "app/services/update_swap.hpp"

namespace {

// How long the old program may take to end, and how often we look.
constexpr std::chrono::seconds kWaitLimit{120};
constexpr std::chrono::milliseconds kWaitStep{100};

bool process_alive(long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

int main(int argc, char** argv) {
    std::string wait;
    std::string archive;
    std::string installation;
    std::string program;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--wait") {
            wait = value;
        } else if (name == "--archive") {
            archive = value;
        } else if (name == "--installation") {
            installation = value;
        } else if (name == "--program") {
            program = value;
        }
    }
    if (archive.empty() || installation.empty() || program.empty() || argc % 2 == 0) {
        std::fprintf(stderr,
                     "usage: tovimar-updater --wait PID --archive FILE --installation DIR "
                     "--program PATH\n");
        return 2;
    }
    char* end = nullptr;
    const long pid = wait.empty() ? 0 : std::strtol(wait.c_str(), &end, 10);
    if (pid > 0) {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kWaitStep);
        }
    }
    using namespace tovimar::app::services;
    auto swapped = swap_installation(archive, installation);
    std::string start = program;
    if (swapped) {
        start = swapped->string();
        const char* data_home = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        if (data_home != nullptr && *data_home == '/') {
            install_desktop_entry(installation, data_home);
        } else if (home != nullptr && *home == '/') {
            install_desktop_entry(installation, std::filesystem::path(home) / ".local" / "share");
        }
    } else {
        std::fprintf(stderr, "tovimar-updater: %s\n", swapped.error().c_str());
    }
    auto started = start_detached(start, {});
    if (!started && swapped) {
        std::fprintf(stderr, "tovimar-updater: %s\n", started.error().c_str());
        return 1;
    }
    // Give the started program a moment before this process (its parent) goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return swapped ? 0 : 1;
}
