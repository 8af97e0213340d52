// The pairing-code channel of one cast: the page's typed code travels from submit_code (main
// thread) to the cast thread, which waits for it while the receiver shows its code.
//
// Messages are a code text or "no code" (nothing), first in, first out, never dropped: a message
// sent while nobody waits is taken by the next wait of the same cast. The sending end lives in
// `Casting`; when it goes (the cast's watcher empties the slot) a wait ends with no code at once.
// Each cast has its own channel, so nothing typed for one cast reaches another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovimar::app {

class CodeChannel {
  public:
    class Sender;

    // A new channel: its sending end (kept in `Casting`) and the channel the waiter reads.
    static std::pair<std::shared_ptr<Sender>, std::shared_ptr<CodeChannel>> make() {
        auto channel = std::make_shared<CodeChannel>();
        return {std::make_shared<Sender>(channel), channel};
    }

    // Waits at most `limit` for one message: the code, or nothing for "no code", for a wait that
    // ran out and for a channel whose sending end is gone.
    std::optional<std::string> wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return !messages_.empty() || closed_; });
        if (messages_.empty()) {
            return std::nullopt;
        }
        std::optional<std::string> message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

    class Sender {
      public:
        explicit Sender(std::shared_ptr<CodeChannel> channel) : channel_(std::move(channel)) {}
        ~Sender() {
            std::lock_guard lock(channel_->mutex_);
            channel_->closed_ = true;
            channel_->changed_.notify_all();
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;

        // Queues a code, or "no code" for nothing.
        void send(std::optional<std::string> message) {
            std::lock_guard lock(channel_->mutex_);
            channel_->messages_.push_back(std::move(message));
            channel_->changed_.notify_all();
        }

      private:
        std::shared_ptr<CodeChannel> channel_;
    };

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::optional<std::string>> messages_;
    bool closed_ = false;
};

}  // namespace tovimar::app
