// What the tests of long-lived processes count: the descriptors this process has open, and how
// many of them are eventfds (a GLib main context keeps one for its wake-ups, so a context that
// outlives its capture shows up here), read from /proc/self/fd.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace tovimar::testing {

struct OpenDescriptors {
    int all = 0;
    int eventfds = 0;
};

inline OpenDescriptors open_descriptors() {
    OpenDescriptors open;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        char target[256];
        const ssize_t length = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (length < 0) {
            continue;  // closed since the folder was read
        }
        open.all += 1;
        if (std::string(target, static_cast<std::size_t>(length)) == "anon_inode:[eventfd]") {
            open.eventfds += 1;
        }
    }
    return open;
}

// The descriptors once they are back to `before` (threads that end a connection close it a moment
// after the cast ended), or as they are after `limit`.
inline OpenDescriptors open_descriptors_once_back_to(const OpenDescriptors& before,
                                                     std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    OpenDescriptors now = open_descriptors();
    while ((now.all > before.all || now.eventfds > before.eventfds) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = open_descriptors();
    }
    return now;
}

}  // namespace tovimar::testing
