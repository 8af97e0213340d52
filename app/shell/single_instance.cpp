#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tovimar::app::shell {
namespace {

constexpr const char* kLockName = "tovimar-desktop.lock";
constexpr const char* kSocketName = "tovimar-desktop.socket";
// The request and its answer, each one line.
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShowAnswer = "ok\n";

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// How often a start that waits for an ending holder looks at the lock again, and how soon a start
// knocks again on a holder that was busy or whose socket's queue was full.
constexpr std::chrono::milliseconds kLockLookAgain{100};
constexpr std::chrono::milliseconds kKnockAgain{50};
// A holder out of descriptors says so, and the start asks again.
constexpr std::string_view kBusyAnswer = "busy\n";

using Clock = std::chrono::steady_clock;

// What the holder of the lock said to a start.
enum class HolderAnswer {
    shown,   // it showed its window
    busy,    // it had no descriptor to spare: ask again
    full,    // its socket's queue is full: busy, or stuck
    ending,  // no socket, or it hung up without an answer: it is on its way out
    silent,  // no answer in time, or not ours
};

// Milliseconds left until `deadline` for poll(), at least 0.
int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// Waits until `fd` is ready for `events` or the deadline has passed.
bool ready_by(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd wait{fd, events, 0};
        const int ready = poll(&wait, 1, ms_left(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// What a holder that has hung up said before it did; it is all there already.
std::string said_before_hanging_up(int fd) {
    std::string said;
    char bytes[16];
    ssize_t got = 0;
    while (said.size() < sizeof bytes &&
           (got = recv(fd, bytes, sizeof bytes - said.size(), MSG_DONTWAIT)) > 0) {
        said.append(bytes, static_cast<std::size_t>(got));
    }
    return said;
}

// Asks the holder of the lock to show its window, once; nothing of it outlasts `deadline`. The
// socket never blocks: a queue that is full is said at once, for the caller to knock again.
HolderAnswer ask_first_to_show(const std::filesystem::path& socket_path,
                               Clock::time_point deadline) {
    sockaddr_un address;
    if (!fill_address(socket_path, address)) {
        return HolderAnswer::silent;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return HolderAnswer::silent;
    }
    const auto answer = [&]() {
        for (;;) {
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                return HolderAnswer::full;
            }
            if (errno != EINPROGRESS) {
                return HolderAnswer::ending;  // no socket, or nobody listens on it any more
            }
            // (Not what a local socket does today, but allowed.)
            if (!ready_by(fd, POLLOUT, deadline)) {
                return HolderAnswer::silent;
            }
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) {
                return HolderAnswer::ending;
            }
            break;
        }
        std::size_t sent = 0;
        while (sent < kShowRequest.size()) {
            if (!ready_by(fd, POLLOUT, deadline)) {
                return HolderAnswer::silent;
            }
            const ssize_t n =
                send(fd, kShowRequest.data() + sent, kShowRequest.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            if (n <= 0) {
                // Hung up on: a holder that is ending, unless it said "busy" first (it answers
                // at once when the request has not come yet, and closes).
                return said_before_hanging_up(fd) == kBusyAnswer ? HolderAnswer::busy
                                                                 : HolderAnswer::ending;
            }
            sent += static_cast<std::size_t>(n);
        }
        std::string reply;
        while (!reply.ends_with('\n') && reply.size() < 16) {
            if (!ready_by(fd, POLLIN, deadline)) {
                return HolderAnswer::silent;
            }
            char bytes[16];
            const ssize_t got = recv(fd, bytes, sizeof bytes, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            if (got <= 0) {
                // Hung up without a word: a holder that is ending; after a part of an answer,
                // not ours.
                return reply.empty() ? HolderAnswer::ending : HolderAnswer::silent;
            }
            reply.append(bytes, static_cast<std::size_t>(got));
        }
        if (reply == kShowAnswer) {
            return HolderAnswer::shown;
        }
        return reply == kBusyAnswer ? HolderAnswer::busy : HolderAnswer::silent;
    }();
    close(fd);
    return answer;
}

// What came of asking the holder until it answered.
struct Asked {
    HolderAnswer answer;
    bool heard_busy;  // it said "busy" at least once
};

// Asks the holder until it has answered. Each knock's talk ends within `answer_wait`, and so does
// the asking of a holder that never got as far as being busy. A busy holder (it said so, or its
// socket's queue is full) is knocked on again every kKnockAgain until `busy_until` (or the end of
// `answer_wait`, when that is later); when that time is over too, the answer is `busy`.
// `on_busy` is called each time the holder is found busy and is to be knocked on again.
Asked ask_until_answered(const std::filesystem::path& socket_path,
                         std::chrono::milliseconds answer_wait, Clock::time_point busy_until,
                         const std::function<void()>& on_busy) {
    const auto answer_by = Clock::now() + answer_wait;
    auto give_up = answer_by;
    bool heard_busy = false;
    for (;;) {
        const HolderAnswer answer =
            ask_first_to_show(socket_path, std::min(Clock::now() + answer_wait, give_up));
        if (answer != HolderAnswer::busy && answer != HolderAnswer::full) {
            return {answer, heard_busy};
        }
        heard_busy = heard_busy || answer == HolderAnswer::busy;
        give_up = std::max(busy_until, answer_by);
        if (Clock::now() + kKnockAgain >= give_up) {
            return {HolderAnswer::busy, heard_busy};
        }
        on_busy();
        std::this_thread::sleep_for(kKnockAgain);
    }
}

// Takes the lock (true), or has its holder show its window (false). A holder that is ending is
// waited for until it lets go of the lock, and a busy one asked again, both until `ending_wait` is
// over; `on_wait` hears of each kind of wait once, when it begins.
Result<bool, std::string> lock_or_hand_over(int lock_fd, const std::filesystem::path& lock_path,
                                            const std::filesystem::path& socket_path,
                                            std::chrono::milliseconds answer_wait,
                                            std::chrono::milliseconds ending_wait,
                                            const std::function<void(InstanceWait)>& on_wait) {
    const auto give_up = Clock::now() + ending_wait;
    bool told_closing = false;
    bool told_busy = false;
    const auto tell_busy = [&] {
        if (!told_busy) {
            told_busy = true;
            if (on_wait) {
                on_wait(InstanceWait::busy);
            }
        }
    };
    for (;;) {
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return unexpected(errno_text("cannot lock " + lock_path.string()));
        }
        const Asked asked = ask_until_answered(socket_path, answer_wait, give_up, tell_busy);
        switch (asked.answer) {
            case HolderAnswer::shown:
                return false;
            case HolderAnswer::busy:
            case HolderAnswer::full:
            case HolderAnswer::silent:
                // Only a holder that never answered is said not to answer.
                return unexpected(
                    std::string(asked.heard_busy ? kInstanceBusyText : kInstanceSilentText));
            case HolderAnswer::ending:
                break;
        }
        if (Clock::now() >= give_up) {
            return unexpected(std::string(kInstanceStillClosingText));
        }
        if (!told_closing) {
            told_closing = true;
            if (on_wait) {
                on_wait(InstanceWait::closing);
            }
        }
        std::this_thread::sleep_for(kLockLookAgain);
    }
}

}  // namespace

std::filesystem::path instance_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        return runtime;
    }
    return std::filesystem::temp_directory_path() / ("tovimar-desktop-" + std::to_string(getuid()));
}

Result<void, std::string> make_instance_folder(const std::filesystem::path& folder) {
    // A folder of our own must be private: another user who made it first could otherwise watch
    // or take our socket and locks.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return unexpected(errno_text("cannot make " + folder.string()));
    }
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 0077) != 0) {
        return unexpected("the folder " + folder.string() +
                          " is not a private folder of this user");
    }
    return {};
}

bool instance_running(const std::filesystem::path& folder) {
    const std::filesystem::path lock_path = folder / kLockName;
    const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (lock_fd < 0) {
        return errno != ENOENT;
    }
    int taken = flock(lock_fd, LOCK_EX | LOCK_NB);
    while (taken != 0 && errno == EINTR) {
        taken = flock(lock_fd, LOCK_EX | LOCK_NB);
    }
    close(lock_fd);  // lets the lock go again when it was free
    return taken != 0;
}

// The first program answers from its main loop, which a long command can hold up for a moment:
// the caller's wait allows for that.
Result<InstanceClaim, std::string> try_become_first(
    const std::filesystem::path& folder, std::chrono::milliseconds answer_wait,
    std::chrono::milliseconds ending_wait, const std::function<void(InstanceWait)>& on_wait) {
    if (auto made = make_instance_folder(folder); !made) {
        return unexpected(made.error());
    }
    const std::filesystem::path lock_path = folder / kLockName;
    const std::filesystem::path socket_path = folder / kSocketName;
    const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        return unexpected(errno_text("cannot open " + lock_path.string()));
    }
    const auto locked =
        lock_or_hand_over(lock_fd, lock_path, socket_path, answer_wait, ending_wait, on_wait);
    if (!locked || !*locked) {
        close(lock_fd);
        if (!locked) {
            return unexpected(locked.error());
        }
        InstanceClaim claim;
        claim.handed_over = true;
        return claim;
    }
    // We hold the lock, so a socket file left there belongs to a program that has ended.
    unlink(socket_path.c_str());
    sockaddr_un address;
    if (!fill_address(socket_path, address)) {
        close(lock_fd);
        return unexpected("the path " + socket_path.string() + " is too long for a socket");
    }
    const int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0 ||
        bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(socket_path.c_str(), 0600) != 0 || listen(listen_fd, 8) != 0) {
        const std::string text = errno_text("cannot listen on " + socket_path.string());
        if (listen_fd >= 0) {
            close(listen_fd);
        }
        close(lock_fd);
        return unexpected(text);
    }
    InstanceClaim claim;
    claim.listener = std::make_unique<InstanceListener>(lock_fd, listen_fd, socket_path);
    return claim;
}

InstanceRequest read_instance_request(std::string_view received) {
    if (received == kShowRequest) {
        return InstanceRequest::show;
    }
    if (received.size() < kShowRequest.size() && kShowRequest.starts_with(received)) {
        return InstanceRequest::incomplete;
    }
    return InstanceRequest::stranger;
}

InstanceListener::InstanceListener(int lock_fd, int listen_fd, std::filesystem::path socket_path,
                                   std::chrono::milliseconds request_wait)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      socket_path_(std::move(socket_path)),
      request_wait_(request_wait) {
    // One descriptor for the owner's loop: the listening socket, every waiting connection and a
    // timer for the earliest deadline are all watched through it.
    events_fd_ = epoll_create1(EPOLL_CLOEXEC);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    watch(listen_fd_);
    watch(timer_fd_);
}

InstanceListener::~InstanceListener() {
    for (const Waiting& connection : waiting_) {
        close(connection.fd);
    }
    if (listen_fd_ >= 0) {
        unlink(socket_path_.c_str());
        close(listen_fd_);
    }
    if (reserve_fd_ >= 0) {
        close(reserve_fd_);
    }
    close(timer_fd_);
    close(events_fd_);
    close(lock_fd_);
}

void InstanceListener::stop_listening() {
    if (listen_fd_ < 0) {
        return;
    }
    while (!waiting_.empty()) {
        drop(waiting_.size() - 1);
    }
    epoll_ctl(events_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    // The lock is still ours, so nobody else can have put a socket of their own at this path.
    unlink(socket_path_.c_str());
    close(listen_fd_);
    listen_fd_ = -1;
    accept_again_.reset();
    arm_timer();
}

void InstanceListener::accept_requests(const std::function<void()>& on_show) {
    // (The epoll descriptor needs no draining: it stays readable only while one of the
    // descriptors it watches is.)
    std::uint64_t expirations = 0;
    while (read(timer_fd_, &expirations, sizeof expirations) > 0) {
    }
    if (accept_again_ && std::chrono::steady_clock::now() >= *accept_again_) {
        accept_again_.reset();
        watch(listen_fd_);
    }
    accept_waiting(on_show);
    serve(on_show);
    arm_timer();
}

void InstanceListener::accept_waiting(const std::function<void()>& on_show) {
    if (listen_fd_ < 0 || accept_again_) {
        return;
    }
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                shortage_begins(errno);
                if (serve_with_reserve(on_show)) {
                    continue;  // the next knock, if any, may find a descriptor free again
                }
                pause_accepting();
            }
            return;  // nothing more waiting (or a failed accept: the next knock tries again)
        }
        if (waiting_.size() >= kInstanceMaxWaiting) {
            drop(0);  // the oldest has had the longest time
        }
        watch(fd);
        waiting_.push_back(
            Waiting{fd, std::chrono::steady_clock::now() + request_wait_, std::string()});
        shortage_ends();
    }
}

bool InstanceListener::serve_with_reserve(const std::function<void()>& on_show) {
    if (reserve_fd_ < 0) {
        return false;
    }
    bool taken_in = false;
    bool shown = false;
    with_reserve([&] {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        taken_in = true;
        // Never more than the request's own length, and never a wait for it.
        char bytes[16];
        const ssize_t got = recv(fd, bytes, kShowRequest.size() + 1, MSG_DONTWAIT);
        const std::string_view received(bytes, got > 0 ? static_cast<std::size_t>(got) : 0);
        shown = read_instance_request(received) == InstanceRequest::show;
        const std::string_view answer = shown ? kShowAnswer : kBusyAnswer;
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
    });
    if (shown) {
        on_show();
    }
    // Without the reserve (another thread took its number meanwhile), the socket rests instead.
    return taken_in && reserve_fd_ >= 0;
}

void InstanceListener::pause_accepting() {
    // The knock stays in the socket's queue, so a watched socket would be ready again at once:
    // it is not watched until the retry. Connections already accepted are served meanwhile, and
    // each one that ends gives a descriptor back.
    epoll_ctl(events_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    accept_again_ = std::chrono::steady_clock::now() + kInstanceAcceptRetry;
}

void InstanceListener::shortage_begins(int error) {
    if (short_of_descriptors_) {
        return;
    }
    short_of_descriptors_ = true;
    // A shortage that comes and goes is told once a minute at most.
    const auto now = std::chrono::steady_clock::now();
    if (shortage_logged_at_ && now - *shortage_logged_at_ < std::chrono::minutes(1)) {
        return;
    }
    shortage_logged_at_ = now;
    shortage_end_owed_ = true;
    log(std::string("instance: out of file descriptors (") + std::strerror(error) +
        "); later starts are asked to try again until some are free");
}

void InstanceListener::shortage_ends() {
    if (!short_of_descriptors_) {
        return;
    }
    if (reserve_fd_ < 0) {
        reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    short_of_descriptors_ = false;
    if (shortage_end_owed_) {
        shortage_end_owed_ = false;
        log("instance: file descriptors are free again; later starts are heard");
    }
}

void InstanceListener::with_reserve(const std::function<void()>& use) {
    if (reserve_fd_ >= 0) {
        close(reserve_fd_);
        reserve_fd_ = -1;
    }
    use();
    reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void InstanceListener::log(const std::string& line) {
    if (!log_) {
        return;
    }
    // The log's file needs a descriptor of its own: the reserve's, should there be no other.
    with_reserve([&] { log_(line); });
}

void InstanceListener::serve(const std::function<void()>& on_show) {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < waiting_.size();) {
        Waiting& connection = waiting_[i];
        InstanceRequest request = read_instance_request(connection.received);
        bool ended = false;
        while (request == InstanceRequest::incomplete) {
            char bytes[16];
            // Never more than the request's own length: whatever follows it is not read.
            const std::size_t room = kShowRequest.size() + 1 - connection.received.size();
            const ssize_t got = recv(connection.fd, bytes, std::min(room, sizeof bytes), 0);
            if (got <= 0) {
                ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                break;
            }
            connection.received.append(bytes, static_cast<std::size_t>(got));
            request = read_instance_request(connection.received);
        }
        if (request == InstanceRequest::show) {
            on_show();
            send(connection.fd, kShowAnswer.data(), kShowAnswer.size(),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
            drop(i);
        } else if (request == InstanceRequest::stranger || ended || now >= connection.deadline) {
            drop(i);
        } else {
            ++i;
        }
    }
}

void InstanceListener::drop(std::size_t index) {
    epoll_ctl(events_fd_, EPOLL_CTL_DEL, waiting_[index].fd, nullptr);
    close(waiting_[index].fd);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index));
}

void InstanceListener::watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(events_fd_, EPOLL_CTL_ADD, fd, &event);
}

void InstanceListener::arm_timer() {
    itimerspec when{};
    if (!waiting_.empty() || accept_again_) {
        auto earliest = accept_again_.value_or(std::chrono::steady_clock::time_point::max());
        for (const Waiting& connection : waiting_) {
            earliest = std::min(earliest, connection.deadline);
        }
        // steady_clock is CLOCK_MONOTONIC on Linux; a deadline already passed fires at once.
        const auto since_boot = std::max(earliest.time_since_epoch(), std::chrono::nanoseconds(1));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_boot);
        when.it_value.tv_sec = seconds.count();
        when.it_value.tv_nsec = std::chrono::nanoseconds(since_boot - seconds).count();
    }
    timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace tovimar::app::shell
