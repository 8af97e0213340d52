// Records the events a cast sends, from whichever engine thread, and lets a test wait for them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/sender/cast_types.hpp"

namespace tovimar::testing {

class EventLog {
  public:
    StatusCallback callback() {
        return [this](CastEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
        };
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    std::vector<CastEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Waits until `condition` holds on the events so far; false when `limit` passed first.
    bool wait_until(const std::function<bool(const std::vector<CastEvent>&)>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return condition(events_); });
    }

    template <class E>
    bool wait_for(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return wait_until([](const auto& events) { return count_in<E>(events) > 0; }, limit);
    }

    // Waits until an event equal to `wanted` has been sent; false when `limit` passed first.
    bool wait_for_event(const CastEvent& wanted,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return wait_until(
            [&](const auto& events) {
                return std::find(events.begin(), events.end(), wanted) != events.end();
            },
            limit);
    }

    // How many events have been sent so far.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

    // Waits until an event equal to `wanted` has been sent after the first `since` events; false
    // when `limit` passed first.
    bool wait_for_event_after(std::size_t since, const CastEvent& wanted,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return wait_until(
            [&](const auto& events) {
                return events.size() > since &&
                       std::find(events.begin() + static_cast<std::ptrdiff_t>(since), events.end(),
                                 wanted) != events.end();
            },
            limit);
    }

    template <class E>
    int count() const {
        std::lock_guard lock(mutex_);
        return count_in<E>(events_);
    }

    template <class E>
    std::optional<E> first() const {
        std::lock_guard lock(mutex_);
        for (const CastEvent& event : events_) {
            if (const E* e = std::get_if<E>(&event)) {
                return *e;
            }
        }
        return std::nullopt;
    }

    template <class E>
    static int count_in(const std::vector<CastEvent>& events) {
        int n = 0;
        for (const CastEvent& event : events) {
            n += std::holds_alternative<E>(event) ? 1 : 0;
        }
        return n;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<CastEvent> events_;
};

}  // namespace tovimar::testing
