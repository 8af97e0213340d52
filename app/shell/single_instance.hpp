// One running program per user.
//
// The first start takes an exclusive lock on "tovimar-desktop.lock" in the user's runtime folder
// ($XDG_RUNTIME_DIR, or a private 0700 folder of ours in the temporary folder when that is unset)
// and listens on the unix socket "tovimar-desktop.socket" beside it. A later start finds the lock
// taken, connects to the socket, asks the first program to show its window, and ends. The lock is
// taken before anything touches the application's files, so a second start can never disturb the
// files of the first (its cast marker above all). The kernel drops the lock when the holder ends,
// however it ends, so a crashed first program never blocks the next start. A program that is
// quitting takes its socket away at once but holds the lock until it has ended: a start in that
// time waits for the lock and then starts afresh, instead of bringing back a window that is going.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace tovimar::app::shell {

// The folder that holds the lock and the socket.
std::filesystem::path instance_folder();
// Makes the folder when it is missing; the error when it is not a private folder of this user.
Result<void, std::string> make_instance_folder(const std::filesystem::path& folder);
// Whether a program holds the lock in `folder` (also when that cannot be told for sure).
bool instance_running(const std::filesystem::path& folder);

class InstanceListener;

// What try_become_first found.
struct InstanceClaim {
    // Set when this program is the first one: it holds the lock for as long as it lives.
    std::unique_ptr<InstanceListener> listener;
    // Set when another program holds the lock and was asked to show its window.
    bool handed_over = false;
};

// The texts of a start that gives up on the program that holds the lock.
inline constexpr std::string_view kInstanceSilentText =
    "Tovimar Desktop is already running but does not answer";
inline constexpr std::string_view kInstanceBusyText =
    "Tovimar Desktop is already running but stayed too busy to answer in time";
inline constexpr std::string_view kInstanceStillClosingText =
    "Tovimar Desktop is still closing and has not ended in time";
// How long a start waits for a program that is closing or busy, by default.
inline constexpr std::chrono::seconds kInstanceEndingWait{30};

// What a start waits for when the program that holds the lock cannot take it in at once.
enum class InstanceWait {
    closing,  // the holder is ending: its lock is waited for
    busy,     // the holder is busy: it is asked again
};

// Takes the lock in `folder` or hands the start over to the program that holds it. A holder whose
// socket is gone (or that hangs up without an answer) is ending: the lock is waited for, at most
// `ending_wait`. Each knock's talk with a holder (connecting, sending, the answer) ends within
// `answer_wait`. A holder that is busy (it answered "busy", having no descriptor to spare for the
// request, or its socket's queue is full) is knocked on again until it answers otherwise, for as
// long as an ending one is waited for (`ending_wait` from the call), and `answer_wait` at least.
// `on_wait` is called once for each of these waits, when it begins.
// Fails with a text when the folder cannot be made or the lock cannot be taken for another reason
// than another holder; when another holder is there and never answered within `answer_wait`, or
// only found with its queue full (kInstanceSilentText); when it answered "busy" and went on being
// busy or then fell silent (kInstanceBusyText); or when an ending holder has not let go within
// `ending_wait` (kInstanceStillClosingText).
Result<InstanceClaim, std::string> try_become_first(
    const std::filesystem::path& folder,
    std::chrono::milliseconds answer_wait = std::chrono::seconds(5),
    std::chrono::milliseconds ending_wait = kInstanceEndingWait,
    const std::function<void(InstanceWait wait)>& on_wait = {});

// What a later start sent so far: the one request is "show" and a line feed.
enum class InstanceRequest { incomplete, show, stranger };
InstanceRequest read_instance_request(std::string_view received);

// How long one connection may take to send its request (the product's value by default), and how
// many may wait at once (the oldest is dropped to make room for a new one).
inline constexpr std::chrono::milliseconds kInstanceRequestWait{1000};
inline constexpr std::size_t kInstanceMaxWaiting = 32;
// How long the listener leaves later starts waiting in the socket's queue when the process (or the
// system) has no file descriptor left to accept them with, before it tries again.
inline constexpr std::chrono::milliseconds kInstanceAcceptRetry{500};

// The first program's end of the socket: holds the lock file open and serves the connections of
// later starts from the owner's main loop without ever waiting on one. A connection that sends
// nothing (a stuck or hostile client of the same user) cannot hold the loop: every read is
// non-blocking, each connection is dropped once its own short time is up, and the rest are served
// meanwhile. It keeps one descriptor in reserve: out of file descriptors, each knock is taken in
// with it and closed at once, its request served when it came with the knock, and answered "busy"
// (the start asks again) when it did not; and the log line about the
// shortage is written with it, when the shortage begins and when it ends. Should even the reserve
// be lost, the socket is left alone for a moment (kInstanceAcceptRetry) instead of being knocked
// on without end.
class InstanceListener {
  public:
    InstanceListener(int lock_fd, int listen_fd, std::filesystem::path socket_path,
                     std::chrono::milliseconds request_wait = kInstanceRequestWait);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    // The owner polls this for reading: it is readable when a start knocked, when a connection
    // sent something, or when a connection's time is up.
    int fd() const { return events_fd_; }
    // Does what is ready and returns at once: accepts waiting connections, reads what they sent,
    // calls `on_show` once for each complete "show" request (and answers "ok" so the later start
    // knows it was heard), and drops strangers and connections whose time is up.
    void accept_requests(const std::function<void()>& on_show);
    // Connections accepted whose request has not come yet.
    std::size_t waiting() const { return waiting_.size(); }
    // Where the listener tells of trouble that the user may want to know about (one line each).
    void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }
    // The program is ending: the socket goes at once (connections waiting are dropped), the lock
    // stays held until the listener goes. Later starts find no socket and wait for the lock.
    void stop_listening();

  private:
    struct Waiting {
        int fd;
        std::chrono::steady_clock::time_point deadline;
        std::string received;
    };
    void accept_waiting(const std::function<void()>& on_show);
    // No descriptor to accept with: takes a knock in with the reserve, serves a request that is
    // there already and answers "busy" to one that is not; false when the reserve is gone too.
    bool serve_with_reserve(const std::function<void()>& on_show);
    // No descriptor at all: stop watching the socket until the retry time.
    void pause_accepting();
    void shortage_begins(int error);
    void shortage_ends();
    // Gives the reserve descriptor back for `use`, then takes it again.
    void with_reserve(const std::function<void()>& use);
    void log(const std::string& line);
    void serve(const std::function<void()>& on_show);
    void drop(std::size_t index);
    void watch(int fd);
    void arm_timer();

    int lock_fd_;
    int listen_fd_;
    int events_fd_ = -1;
    int timer_fd_ = -1;
    std::filesystem::path socket_path_;
    std::chrono::milliseconds request_wait_;
    std::vector<Waiting> waiting_;
    std::optional<std::chrono::steady_clock::time_point> accept_again_;
    int reserve_fd_ = -1;
    bool short_of_descriptors_ = false;
    // When the last shortage that was logged began: one that comes again soon is not logged anew.
    std::optional<std::chrono::steady_clock::time_point> shortage_logged_at_;
    bool shortage_end_owed_ = false;
    std::function<void(const std::string&)> log_;
};

}  // namespace tovimar::app::shell
