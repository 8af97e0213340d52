// Threads the application starts for work that outlives its caller (a cast the tray starts after
// its browse, a report or a deletion request sent in the background). Unlike detached threads they
// are all joined when the program ends, so none of them still runs while the process exits; each
// must therefore watch the application's closing signal and end promptly once it is set.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tovimar::app {

class BackgroundThreads {
  public:
    BackgroundThreads() = default;
    // Reached only when no thread holds the application any more: what is left is let go.
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    // Runs `work` on a thread of its own; false when the system cannot make one.
    bool start(std::function<void()> work);
    // Waits until every thread has ended, those started meanwhile included (a thread never waits
    // for itself).
    void join_all();
    // How many have not been joined yet (ended or not).
    std::size_t count();

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the threads that have ended; the lock is held.
    void reap_ended();

    std::mutex mutex_;
    std::list<Entry> threads_;
};

}  // namespace tovimar::app
