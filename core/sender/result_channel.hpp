// The one-shot channel that carries a cast's result from the engine to the application.
//
// It promises: at most one result is ever delivered; a result sent after the reader has gone is
// dropped silently; and the reader learns when every sender has gone without sending (an engine
// thread that stopped on a broken invariant), so that it never waits for ever. Senders are counted:
// each copy of a `Sender` is one more sender, and its destruction one less.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovimar {

template <class T>
class ResultChannel {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> value;
        int senders = 0;
        bool delivered = false;  // a value was sent (and maybe taken already)
        bool reader_alive = true;
    };

  public:
    class Sender {
      public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { join(); }
        Sender(const Sender& other) : state_(other.state_) { join(); }
        Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { release(); }

        // Delivers the value; false when a value was already sent or the reader has gone.
        bool send(T value) {
            if (!state_) {
                return false;
            }
            std::lock_guard lock(state_->mutex);
            if (state_->delivered || !state_->reader_alive) {
                return false;
            }
            state_->value.emplace(std::move(value));
            state_->delivered = true;
            state_->changed.notify_all();
            return true;
        }

        // Gives up this sender early (as its destruction would).
        void release() {
            if (!state_) {
                return;
            }
            std::shared_ptr<State> state = std::move(state_);
            std::lock_guard lock(state->mutex);
            state->senders -= 1;
            state->changed.notify_all();
        }

      private:
        void join() {
            if (state_) {
                std::lock_guard lock(state_->mutex);
                state_->senders += 1;
            }
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() {
            if (state_) {
                std::lock_guard lock(state_->mutex);
                state_->reader_alive = false;
                state_->value.reset();
            }
        }

        // Blocks until the value arrives (returned) or every sender has gone without one (nothing).
        std::optional<T> receive() {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock,
                                 [&] { return state_->value.has_value() || state_->senders == 0; });
            std::optional<T> value = std::move(state_->value);
            state_->value.reset();
            return value;
        }

        // Waits at most `limit` for every sender to be gone; true when they are.
        bool wait_closed(std::chrono::milliseconds limit) {
            std::unique_lock lock(state_->mutex);
            return state_->changed.wait_for(lock, limit, [&] { return state_->senders == 0; });
        }

      private:
        std::shared_ptr<State> state_;
    };

    // A new channel with one sender and its reader.
    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace tovimar
