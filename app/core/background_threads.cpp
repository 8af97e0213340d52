/*
 * Keeps a list of threads running caller-supplied work, each paired with a shared flag that its
 * thread sets once the work and the work's captures are gone. start adds entries under the mutex
 * and first joins those whose flag is set, so ended threads do not pile up. join_all takes entries
 * out under the lock and joins them with the lock released, repeating until only the caller's own
 * entry, if any, is left.
 */
#include "app/core/background_threads.hpp"

#include <system_error>
#include <utility>

#include "core/common/signal_stack.hpp"

namespace tovimar::app {

// A joinable std::thread destroyed without join or detach calls std::terminate, so every thread
// still listed is detached here.
BackgroundThreads::~BackgroundThreads() {
    for (Entry& entry : threads_) {
        if (entry.thread.joinable()) {
            entry.thread.detach();
        }
    }
}

void BackgroundThreads::reap_ended() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        // A thread never joins itself, since joining from the same thread throws; such an entry
        // stays until another thread reaps it.
        if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

bool BackgroundThreads::start(std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    reap_ended();
    try {
        threads_.push_back(Entry{std::thread([work = std::move(work), done]() mutable {
                                     {
                                         const ThreadSignalStack signal_stack;
                                         work();
                                         work = nullptr;  // what it holds goes before the flag
                                     }
                                     done->store(true);
                                 }),
                                 done});
    } catch (const std::system_error&) {
        // std::thread reports a failed creation with system_error; no entry is added and the work
        // never runs.
        return false;
    }
    return true;
}

void BackgroundThreads::join_all() {
    for (;;) {
        std::list<Entry> joining;
        {
            std::lock_guard lock(mutex_);
            for (auto it = threads_.begin(); it != threads_.end();) {
                if (it->thread.get_id() == std::this_thread::get_id()) {
                    ++it;  // the caller itself
                } else {
                    auto next = std::next(it);
                    // splice moves the node without copying the thread, so threads started while
                    // these are being joined land in threads_ and are caught by the next pass.
                    joining.splice(joining.end(), threads_, it);
                    it = next;
                }
            }
        }
        if (joining.empty()) {
            return;
        }
        for (Entry& entry : joining) {
            entry.thread.join();
        }
    }
}

std::size_t BackgroundThreads::count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace tovimar::app
