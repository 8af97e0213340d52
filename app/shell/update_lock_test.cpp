// The update lock between starts of the program and the updater, and the updater's look at the
// instance lock.
#include "app/shell/update_lock.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/shell/single_instance.hpp"

namespace tovimar::app::shell {
namespace {

using std::chrono::milliseconds;

// Each test gets a fresh temporary root; folder_ inside it is not created here, so
// take_update_lock must make it.
class UpdateLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovimar-update-lock-XXXXXX";
        root_ = mkdtemp(pattern);
        folder_ = root_ / "runtime";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Takes the lock for `use`, waiting at most `wait`; whether it is held, and how often the
    // wait was announced.
    std::pair<UpdateLock, int> take(UpdateLockUse use, milliseconds wait = milliseconds(0)) {
        int announced = 0;
        // The callback counts how often the wait is announced; an error fails the test, and an
        // unheld lock means the wait ran out.
        auto lock = take_update_lock(folder_, use, wait, [&] { ++announced; });
        EXPECT_TRUE(lock) << lock.error();
        return {lock ? std::move(*lock) : UpdateLock(), announced};
    }

    std::filesystem::path root_;
    std::filesystem::path folder_;
};

TEST_F(UpdateLockTest, AnUpdateHoldsStartsOffAndWaitsForStartsUnderWay) {
    auto [update, update_waits] = take(UpdateLockUse::update);
    ASSERT_TRUE(update.held());
    EXPECT_EQ(update_waits, 0);
    // The folder take_update_lock made is open to its owner only.
    EXPECT_EQ(std::filesystem::status(folder_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // While the update holds the lock exclusively, a start waits its 200 ms, announces the wait
    // once and gets an unheld lock; a second update is refused at once.
    auto [held_off, announced] = take(UpdateLockUse::start, milliseconds(200));
    EXPECT_FALSE(held_off.held());
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(take(UpdateLockUse::update).first.held());

    update.release();
    auto [start, start_waits] = take(UpdateLockUse::start);
    auto [other_start, other_waits] = take(UpdateLockUse::start);
    EXPECT_TRUE(start.held());
    EXPECT_TRUE(other_start.held()) << "starts do not wait for each other";
    // Shared holds by starts keep an update out until both are released.
    EXPECT_FALSE(take(UpdateLockUse::update, milliseconds(100)).first.held());
    start.release();
    other_start.release();
    EXPECT_TRUE(take(UpdateLockUse::update).first.held());
}

TEST_F(UpdateLockTest, AFolderOthersCanReadIsRefused) {
    std::filesystem::create_directories(folder_);
    // Adding read permission for others makes the folder fail the private-folder check, so an
    // error comes back instead of a lock.
    std::filesystem::permissions(folder_, std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    auto lock = take_update_lock(folder_, UpdateLockUse::update, milliseconds(0));
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().find("is not a private folder"), std::string::npos) << lock.error();
}

TEST_F(UpdateLockTest, TheInstanceRunsWhileAProgramHoldsItsLock) {
    EXPECT_FALSE(instance_running(folder_));
    {
        auto first = try_become_first(folder_);
        ASSERT_TRUE(first && first->listener);
        EXPECT_TRUE(instance_running(folder_));
        // instance_running only looks, so a second call still sees the instance that first holds.
        EXPECT_TRUE(instance_running(folder_)) << "looking must not take the lock";
    }
    // Leaving the scope destroys first, which frees the instance, so the next try becomes first
    // again.
    EXPECT_FALSE(instance_running(folder_));
    auto next = try_become_first(folder_);
    ASSERT_TRUE(next && next->listener);
}

}  // namespace
}  // namespace tovimar::app::shell
