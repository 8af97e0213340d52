#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace tovimar::app::shell {
namespace {

class SingleInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovimar-instance-XXXXXX";
        root_ = mkdtemp(pattern);
        folder_ = root_ / "runtime";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::filesystem::path root_;
    std::filesystem::path folder_;
};

TEST_F(SingleInstance, TheSecondStartAsksTheFirstToShowItsWindow) {
    auto first = try_become_first(folder_);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->listener);
    EXPECT_EQ(std::filesystem::status(folder_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // The first program answers from its loop while the second start waits for the answer.
    int shows = 0;
    auto second = std::async(std::launch::async, [&] { return try_become_first(folder_); });
    // As the main loop does: whenever the listener's descriptor is ready (a knock, then the
    // request's bytes, which may come later on a busy machine), it reads what is there.
    while (second.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        pollfd knock{first->listener->fd(), POLLIN, 0};
        if (poll(&knock, 1, 50) == 1) {
            first->listener->accept_requests([&] { ++shows; });
        }
    }
    auto handed = second.get();
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_TRUE(handed->handed_over);
    EXPECT_FALSE(handed->listener);
    EXPECT_EQ(shows, 1);
}

TEST_F(SingleInstance, TheLockIsFreeAgainOnceTheFirstHasEnded) {
    {
        auto first = try_become_first(folder_);
        ASSERT_TRUE(first && first->listener);
    }
    auto next = try_become_first(folder_);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->listener) << "a socket left behind must not stop the next start";
}

TEST_F(SingleInstance, AHolderThatDoesNotAnswerIsAnError) {
    auto first = try_become_first(folder_);
    ASSERT_TRUE(first && first->listener);
    // A knock nobody answers: the listener's owner never calls accept_requests. The later start
    // gives up after its wait and says so instead of starting a second program.
    auto second = try_become_first(folder_, std::chrono::milliseconds(200));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Tovimar Desktop is already running but does not answer");
}

TEST_F(SingleInstance, AFolderOthersCanReadIsRefused) {
    std::filesystem::create_directories(folder_);
    chmod(folder_.c_str(), 0755);
    auto claim = try_become_first(folder_);
    ASSERT_FALSE(claim);
    EXPECT_NE(claim.error().find("is not a private folder"), std::string::npos) << claim.error();
}

TEST_F(SingleInstance, AStrangerOnTheSocketIsNotTakenForAStart) {
    auto first = try_become_first(folder_);
    ASSERT_TRUE(first && first->listener);
    const auto socket_path = folder_ / "tovimar-desktop.socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(send(fd, "hello\n", 6, 0), 6);
    int shows = 0;
    first->listener->accept_requests([&] { ++shows; });
    close(fd);
    EXPECT_EQ(shows, 0);
}

// A client of the socket, connected and saying nothing until told.
class Client {
  public:
    explicit Client(const std::filesystem::path& socket_path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }
    void say(std::string_view text) { send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // Whether the listener answered or hung up within `wait`: the answer, "" for a hang-up, and
    // nullopt when neither came.
    std::optional<std::string> heard(std::chrono::milliseconds wait) {
        pollfd readable{fd_, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(wait.count())) != 1) {
            return std::nullopt;
        }
        char reply[8] = {};
        const ssize_t got = recv(fd_, reply, sizeof reply - 1, MSG_DONTWAIT);
        return got > 0 ? std::string(reply, static_cast<std::size_t>(got)) : std::string();
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// A listener on a socket of its own in `folder`, with its own time for a request.
std::unique_ptr<InstanceListener> listener_in(const std::filesystem::path& folder,
                                              std::chrono::milliseconds request_wait) {
    std::filesystem::create_directories(folder);
    const auto socket_path = folder / "test.socket";
    const int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd, 8) != 0) {
        return nullptr;
    }
    const int lock_fd = open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return std::make_unique<InstanceListener>(lock_fd, listen_fd, socket_path, request_wait);
}

// The owner's loop, as the program runs it: wait for the descriptor, serve, again.
void serve_until(InstanceListener& listener, const std::function<void()>& on_show,
                 const std::function<bool()>& done) {
    for (int turn = 0; turn < 2000 && !done(); ++turn) {
        pollfd ready{listener.fd(), POLLIN, 0};
        if (poll(&ready, 1, 10) == 1) {
            listener.accept_requests(on_show);
        }
    }
}

// Clients of the same user that connect and say nothing must not hold the program's loop: every
// call returns at once, the later start behind them is answered, and each silent one is dropped
// when its own time is up.
TEST_F(SingleInstance, SilentClientsHoldNothingUp) {
    auto first = try_become_first(folder_);
    ASSERT_TRUE(first && first->listener);
    InstanceListener& listener = *first->listener;
    const auto socket_path = folder_ / "tovimar-desktop.socket";
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 7; ++i) {
        silent.push_back(std::make_unique<Client>(socket_path));
        ASSERT_TRUE(silent.back()->connected());
    }
    int shows = 0;
    auto second = std::async(std::launch::async, [&] { return try_become_first(folder_); });
    serve_until(
        listener, [&] { ++shows; }, [&] { return shows > 0; });
    auto handed = second.get();
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_TRUE(handed->handed_over);
    // Nothing of the silent ones was taken for a start.
    EXPECT_EQ(shows, 1);
    for (auto& client : silent) {
        EXPECT_NE(client->heard(std::chrono::milliseconds(0)), "ok\n");
    }
}

TEST_F(SingleInstance, ARequestMayComeInPieces) {
    auto listener = listener_in(folder_, std::chrono::minutes(5));
    ASSERT_TRUE(listener);
    Client client(folder_ / "test.socket");
    ASSERT_TRUE(client.connected());
    int shows = 0;
    client.say("sh");
    serve_until(
        *listener, [&] { ++shows; }, [&] { return listener->waiting() > 0; });
    listener->accept_requests([&] { ++shows; });
    EXPECT_EQ(shows, 0);
    EXPECT_EQ(listener->waiting(), 1u);
    client.say("ow\n");
    serve_until(
        *listener, [&] { ++shows; }, [&] { return shows > 0; });
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(client.heard(std::chrono::seconds(10)), "ok\n");
}

TEST_F(SingleInstance, AConnectionIsDroppedWhenItsTimeIsUp) {
    auto listener = listener_in(folder_, std::chrono::milliseconds(50));
    ASSERT_TRUE(listener);
    Client silent(folder_ / "test.socket");
    Client slow(folder_ / "test.socket");
    slow.say("sho");
    // Nothing but the listener's own descriptor wakes the loop: its timer does it.
    const auto hung_up = [](Client& client) {
        return client.heard(std::chrono::milliseconds(0)) == std::string();
    };
    serve_until(
        *listener, [] {}, [&] { return hung_up(silent) && hung_up(slow); });
    EXPECT_TRUE(hung_up(silent));
    EXPECT_TRUE(hung_up(slow));
    EXPECT_EQ(listener->waiting(), 0u);
}

// While it lives, this process can open no more descriptors: the soft limit is lowered to just
// above those open, and the rest are taken.
class DescriptorShortage {
  public:
    DescriptorShortage() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 8);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            taken_.push_back(fd);
        }
    }
    ~DescriptorShortage() {
        for (const int fd : taken_) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

bool ready_within(const InstanceListener& listener, std::chrono::milliseconds wait) {
    pollfd ready{listener.fd(), POLLIN, 0};
    return poll(&ready, 1, static_cast<int>(wait.count())) == 1;
}

// A log whose every line opens the file anew, as the application's log does.
std::function<void(const std::string&)> file_log(const std::filesystem::path& file) {
    return [file](const std::string& line) {
        const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string text = line + "\n";
            [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
            close(fd);
        }
    };
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Out of file descriptors, the listener takes each knock in with the descriptor it keeps in
// reserve and closes it at once: a start whose request came with its knock is served, one whose
// request has not come yet is answered "busy" (it asks again), so the socket's queue never stays
// full and the loop is not woken for it without end. The shortage reaches a log that opens its
// file for each line, when it begins and when it ends; one soon after is not told again.
TEST_F(SingleInstance, OutOfDescriptorsKnocksAreServedWithTheReserveAndTheShortageIsLogged) {
    auto listener = listener_in(folder_, std::chrono::minutes(5));
    ASSERT_TRUE(listener);
    const auto log_file = root_ / "instance.log";
    listener->set_log(file_log(log_file));
    Client start(folder_ / "test.socket");
    ASSERT_TRUE(start.connected());
    start.say("show\n");
    Client early(folder_ / "test.socket");  // its request has not come yet
    ASSERT_TRUE(early.connected());
    int shows = 0;
    // (Nothing is asserted while the shortage lasts: a failure's report needs descriptors.)
    bool knocked = false;
    bool woken_again = true;
    {
        DescriptorShortage shortage;
        knocked = ready_within(*listener, std::chrono::seconds(5));
        listener->accept_requests([&] { ++shows; });
        woken_again = ready_within(*listener, kInstanceAcceptRetry / 5);
    }
    EXPECT_TRUE(knocked);
    EXPECT_FALSE(woken_again) << "the loop would be woken again at once";
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(start.heard(std::chrono::seconds(10)), "ok\n");
    EXPECT_EQ(early.heard(std::chrono::seconds(10)), "busy\n");
    EXPECT_EQ(lines_of(log_file),
              std::vector<std::string>{"instance: out of file descriptors (Too many open files); "
                                       "later starts are asked to try again until some are free"});

    Client again(folder_ / "test.socket");
    again.say("show\n");
    serve_until(
        *listener, [&] { ++shows; }, [&] { return shows > 1; });
    EXPECT_EQ(shows, 2);
    EXPECT_EQ(again.heard(std::chrono::seconds(10)), "ok\n");
    EXPECT_EQ(lines_of(log_file).size(), 2u);
    EXPECT_EQ(lines_of(log_file).back(),
              "instance: file descriptors are free again; later starts are heard");

    // Another shortage soon after is not told again.
    Client later(folder_ / "test.socket");
    {
        DescriptorShortage shortage;
        if (ready_within(*listener, std::chrono::seconds(5))) {
            listener->accept_requests([&] { ++shows; });
        }
    }
    EXPECT_EQ(later.heard(std::chrono::seconds(10)), "busy\n");
    EXPECT_EQ(lines_of(log_file).size(), 2u);
}

// A stand-in for a program that holds the lock in `folder` and listens on its socket, with a
// queue of `backlog`; its socket is served by the test itself.
class FakeHolder {
  public:
    FakeHolder(const std::filesystem::path& folder, int backlog) {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        lock_fd_ =
            open((folder / "tovimar-desktop.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        locked_ = flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (folder / "tovimar-desktop.socket").c_str());
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        listening_ = bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     listen(listen_fd_, backlog) == 0;
        address_ = address;
    }
    ~FakeHolder() {
        stop();
        close(lock_fd_);
    }
    FakeHolder(const FakeHolder&) = delete;
    FakeHolder& operator=(const FakeHolder&) = delete;

    bool ready() const { return locked_ && listening_; }
    int listen_fd() const { return listen_fd_; }
    // Fills the socket's queue with connections nobody takes in; how many it took.
    int fill_queue() {
        for (;;) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) {
                close(fd);
                return static_cast<int>(queued_.size());
            }
            queued_.push_back(fd);
        }
    }
    // Hangs up the connections that fill_queue made (they stay queued until taken in).
    void hang_up_queued() {
        for (const int fd : queued_) {
            close(fd);
        }
        queued_.clear();
    }
    // Takes the socket away (a start blocked on it is let go).
    void stop() {
        hang_up_queued();
        if (listen_fd_ >= 0) {
            close(listen_fd_);
            listen_fd_ = -1;
        }
    }

  private:
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    bool locked_ = false;
    bool listening_ = false;
    sockaddr_un address_{};
    std::vector<int> queued_;
};

// A holder that is out of descriptors answers "busy": the start asks again, and is heard once the
// holder has one to spare.
TEST_F(SingleInstance, AStartToldBusyAsksAgain) {
    FakeHolder holder(folder_, 8);
    ASSERT_TRUE(holder.ready());
    auto served = std::async(std::launch::async, [&] {
        std::vector<std::string> heard;
        for (const std::string_view answer : {"busy\n", "busy\n", "ok\n"}) {
            const int fd = accept4(holder.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            char request[16] = {};
            pollfd readable{fd, POLLIN, 0};
            if (answer == "ok\n" && poll(&readable, 1, 10000) == 1) {
                heard.emplace_back(request, std::max<ssize_t>(0, recv(fd, request, 15, 0)));
            }
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(fd);
        }
        return heard;
    });
    std::vector<InstanceWait> waits;
    auto start = try_become_first(folder_, std::chrono::seconds(30), kInstanceEndingWait,
                                  [&](InstanceWait wait) { waits.push_back(wait); });
    ASSERT_TRUE(start) << start.error();
    EXPECT_TRUE(start->handed_over);
    EXPECT_EQ(served.get(), std::vector<std::string>{"show\n"});
    EXPECT_EQ(waits, std::vector<InstanceWait>{InstanceWait::busy}) << "told once, when it begins";
}

// How a stand-in holder is busy at first: it answers "busy", or its socket's queue is full.
enum class Busy { answers, queue_full };

// Serves `holder`'s socket on a thread of its own until stopped: until `busy_until` it is busy
// (it answers every knock "busy", or takes nothing in while its queue is full), then it serves each
// start as the program does. What the served starts sent.
class BusyHolderServer {
  public:
    BusyHolderServer(FakeHolder& holder, Busy busy,
                     std::chrono::steady_clock::time_point busy_until)
        : served_(std::async(std::launch::async, [this, &holder, busy, busy_until] {
              if (busy == Busy::queue_full) {
                  while (!stopped_ && std::chrono::steady_clock::now() < busy_until) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  }
                  holder.hang_up_queued();
              }
              return serve(holder.listen_fd(), busy_until);
          })) {}
    ~BusyHolderServer() { served(); }
    BusyHolderServer(const BusyHolderServer&) = delete;
    BusyHolderServer& operator=(const BusyHolderServer&) = delete;

    std::vector<std::string> served() {
        stopped_ = true;
        if (served_.valid()) {
            result_ = served_.get();
        }
        return result_;
    }

  private:
    std::vector<std::string> serve(int listen_fd,
                                   std::chrono::steady_clock::time_point busy_until) {
        std::vector<std::string> served;
        while (!stopped_) {
            pollfd knock{listen_fd, POLLIN, 0};
            if (poll(&knock, 1, 20) != 1) {
                continue;
            }
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            if (std::chrono::steady_clock::now() < busy_until) {
                send(fd, "busy\n", 5, MSG_NOSIGNAL);
            } else {
                char request[16] = {};
                pollfd readable{fd, POLLIN, 0};
                const ssize_t got = poll(&readable, 1, 5000) == 1 ? recv(fd, request, 15, 0) : 0;
                if (got > 0) {
                    served.emplace_back(request, static_cast<std::size_t>(got));
                    send(fd, "ok\n", 3, MSG_NOSIGNAL);
                }
            }
            close(fd);
        }
        return served;
    }

    std::atomic<bool> stopped_{false};
    std::vector<std::string> result_;
    std::future<std::vector<std::string>> served_;
};

// "busy", and a queue that is full, say the program runs but cannot take the start in yet: the
// start goes on asking after its wait for an answer is over, and is heard once the program can.
TEST_F(SingleInstance, AStartKeepsAskingABusyHolderPastItsWaitForAnAnswer) {
    constexpr std::chrono::milliseconds answer_wait{250};
    for (const Busy busy : {Busy::answers, Busy::queue_full}) {
        SCOPED_TRACE(busy == Busy::answers ? "answered busy" : "a full queue");
        const auto folder = root_ / (busy == Busy::answers ? "busy" : "full");
        FakeHolder holder(folder, 0);
        ASSERT_TRUE(holder.ready());
        if (busy == Busy::queue_full) {
            ASSERT_GT(holder.fill_queue(), 0);
        }
        BusyHolderServer server(holder, busy, std::chrono::steady_clock::now() + 4 * answer_wait);
        std::vector<InstanceWait> waits;
        auto start = try_become_first(folder, answer_wait, kInstanceEndingWait,
                                      [&](InstanceWait wait) { waits.push_back(wait); });
        const auto served = server.served();
        ASSERT_TRUE(start) << start.error();
        EXPECT_TRUE(start->handed_over);
        EXPECT_EQ(served, std::vector<std::string>{"show\n"});
        EXPECT_EQ(waits, std::vector<InstanceWait>{InstanceWait::busy});
    }
}

// A program that answered "busy" is not said not to answer when the start gives up on it at last.
TEST_F(SingleInstance, AStartGivesUpOnAHolderThatStaysBusySayingSo) {
    FakeHolder holder(folder_, 8);
    ASSERT_TRUE(holder.ready());
    BusyHolderServer server(holder, Busy::answers, std::chrono::steady_clock::time_point::max());
    std::vector<InstanceWait> waits;
    auto start = try_become_first(folder_, std::chrono::milliseconds(200), std::chrono::seconds(1),
                                  [&](InstanceWait wait) { waits.push_back(wait); });
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(), kInstanceBusyText);
    EXPECT_EQ(waits, std::vector<InstanceWait>{InstanceWait::busy});
    EXPECT_EQ(server.served(), std::vector<std::string>());
}

// Every step of a start's talk with the holder is bounded: a holder whose socket's queue stays
// full and who takes nobody in, or who takes a start in and says nothing, never answered, and is
// given up on: the silent one after the start's wait for an answer, the one with the full queue
// (busy, or stuck) after the wait for a program that is closing.
TEST_F(SingleInstance, AStartGivesUpOnAHolderThatTakesNothingIn) {
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "a full queue" : "a silent holder");
        const auto folder = root_ / (full ? "full" : "silent");
        FakeHolder holder(folder, 0);
        ASSERT_TRUE(holder.ready());
        if (full) {
            ASSERT_GT(holder.fill_queue(), 0);
        }
        // The silent holder would keep a start asking far beyond the test's bound below, were it
        // taken for a busy one.
        const auto ending_wait = full ? std::chrono::milliseconds(1000) : std::chrono::minutes(10);
        std::vector<InstanceWait> waits;
        auto start = std::async(std::launch::async, [&] {
            return try_become_first(folder, std::chrono::milliseconds(300), ending_wait,
                                    [&](InstanceWait wait) { waits.push_back(wait); });
        });
        // A bound far above the start's own wait, for a start that would hang.
        const bool ended = start.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        holder.stop();
        EXPECT_TRUE(ended) << "the start still waits on the holder";
        auto result = start.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kInstanceSilentText);
        // A full queue may be a busy holder: the start says it waits. A silent one is no wait.
        EXPECT_EQ(waits, full ? std::vector<InstanceWait>{InstanceWait::busy}
                              : std::vector<InstanceWait>{});
    }
}

// A program that is quitting takes its socket away (a start already connected is hung up on) but
// keeps the lock until it has ended: a later start is not shown the window that is going, it
// waits for the lock and then starts afresh; one that the ending program never lets go of gives up.
TEST_F(SingleInstance, ALaterStartWaitsForAQuittingProgramToEnd) {
    auto first = try_become_first(folder_);
    ASSERT_TRUE(first && first->listener);
    Client connected(folder_ / "tovimar-desktop.socket");
    ASSERT_TRUE(connected.connected());
    serve_until(
        *first->listener, [] {}, [&] { return first->listener->waiting() > 0; });
    first->listener->stop_listening();
    EXPECT_EQ(connected.heard(std::chrono::seconds(10)), std::string()) << "hung up on";
    EXPECT_FALSE(std::filesystem::exists(folder_ / "tovimar-desktop.socket"));

    std::vector<InstanceWait> waits;
    auto gave_up =
        try_become_first(folder_, std::chrono::seconds(5), std::chrono::milliseconds(300),
                         [&](InstanceWait wait) { waits.push_back(wait); });
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error(), "Tovimar Desktop is still closing and has not ended in time");
    EXPECT_EQ(waits, std::vector<InstanceWait>{InstanceWait::closing})
        << "the wait is told once, when it begins";

    auto later = std::async(std::launch::async, [&] { return try_become_first(folder_); });
    EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    first->listener.reset();  // the quitting program has ended
    auto claim = later.get();
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_FALSE(claim->handed_over);
    EXPECT_TRUE(claim->listener);
}

TEST(InstanceRequest, OnlyTheShowLineIsAStart) {
    const std::pair<std::string_view, InstanceRequest> cases[] = {
        {"", InstanceRequest::incomplete},
        {"s", InstanceRequest::incomplete},
        {"show", InstanceRequest::incomplete},
        {"show\n", InstanceRequest::show},
        {"show\nshow\n", InstanceRequest::stranger},
        {"hello\n", InstanceRequest::stranger},
        {"SHOW\n", InstanceRequest::stranger},
        {std::string_view("sh\0w\n", 6), InstanceRequest::stranger},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(read_instance_request(text), expected) << text;
    }
}

}  // namespace
}  // namespace tovimar::app::shell
