#include "app/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <future>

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
    pollfd knock{first->listener->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&knock, 1, 10000), 1);
    first->listener->accept_requests([&] { ++shows; });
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

}  // namespace
}  // namespace tovimar::app::shell
