#include "app/core/open_external.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/common/signal_stack.hpp"

extern char** environ;

namespace tovimar::app {

Result<void, std::string> shell_open(const std::string& target) {
    if (target.empty() || target.front() == '-') {
        return unexpected("not a web address or a folder: " + target);
    }
    std::string program = "xdg-open";
    std::string argument = target;
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The handler (often a browser that stays) must not inherit our sockets and files.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return unexpected(std::error_code(error, std::generic_category()).message());
    }
    try {
        std::thread([pid] {
            const ThreadSignalStack signal_stack;
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No reaper thread: the finished handler stays a zombie until the program ends.
    }
    return {};
}

}  // namespace tovimar::app
