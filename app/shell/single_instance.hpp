// One running program per user.
//
// The first start takes an exclusive lock on "tovimar-desktop.lock" in the user's runtime folder
// ($XDG_RUNTIME_DIR, or a private 0700 folder of ours in the temporary folder when that is unset)
// and listens on the unix socket "tovimar-desktop.socket" beside it. A later start finds the lock
// taken, connects to the socket, asks the first program to show its window, and ends. The lock is
// taken before anything touches the application's files, so a second start can never disturb the
// files of the first (its cast marker above all). The kernel drops the lock when the holder ends,
// however it ends, so a crashed first program never blocks the next start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace tovimar::app::shell {

// The folder that holds the lock and the socket.
std::filesystem::path instance_folder();

class InstanceListener;

// What try_become_first found.
struct InstanceClaim {
    // Set when this program is the first one: it holds the lock for as long as it lives.
    std::unique_ptr<InstanceListener> listener;
    // Set when another program holds the lock and was asked to show its window.
    bool handed_over = false;
};

// Takes the lock in `folder` or hands the start over to the program that holds it. Fails with a
// text when the folder cannot be made or the lock cannot be taken for another reason than another
// holder, or when another holder is there but does not answer within `answer_wait`.
Result<InstanceClaim, std::string> try_become_first(
    const std::filesystem::path& folder,
    std::chrono::milliseconds answer_wait = std::chrono::seconds(5));

// What a later start sent so far: the one request is "show" and a line feed.
enum class InstanceRequest { incomplete, show, stranger };
InstanceRequest read_instance_request(std::string_view received);

// The first program's end of the socket: holds the lock file open and accepts connections of later
// starts. The owner polls `fd()` (readable means a start knocked) and calls `accept_requests`.
class InstanceListener {
  public:
    InstanceListener(int lock_fd, int listen_fd, std::filesystem::path socket_path);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    int fd() const { return listen_fd_; }
    // Accepts every waiting connection; calls `on_show` once for each "show" request it read, and
    // answers "ok" so the later start knows it was heard.
    void accept_requests(const std::function<void()>& on_show);

  private:
    int lock_fd_;
    int listen_fd_;
    std::filesystem::path socket_path_;
};

}  // namespace tovimar::app::shell
