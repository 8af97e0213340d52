// Back-pressure from the cast engine to a running capture: whether the engine can take a picture
// now, from which instant its frame limiter takes the next one, and news the moment either opens.
//
// The engine hands a taken picture to its encoder through a one-picture mailbox. While the encoder
// has not picked that picture up (it is still encoding the one before, on a busy machine or a
// single core), a newer picture would only replace it unseen, and reading and converting it takes
// time from the encoder. So a capture reads no picture while the sink is held, keeps what changed
// in the meantime, and reads the newest screen as soon as it is released; a change is never lost
// by the wait, however still the screen stands afterwards.
//
// The engine holds the sink when a picture goes into the mailbox and releases it once the encoder
// took the picture (or no picture will be taken any more). Before the cast is connected, its first
// capture is paused once it has given the picture the cast starts with: nothing is read or copied
// while the receiver connects. A change that comes meanwhile is kept by the capture, which says so
// (keep_for_resume), and handed over the moment the cast resumes it: the cast then starts with the
// screen as it is, not as it was when the capture began. A capture that finds it cannot read that
// change (a window is read only while it is shown, and the person minimised it meanwhile) says so
// (kept_change_unreadable): the engine then starts with the picture it kept, and the change
// follows once it can be read, so the receiver is never left without a picture.
//
// Such a capture (and a capture that asks the person during a switch, beside the running one) has
// a readiness of its own over the cast's (`over`): its own pause, on top of the cast's hold and
// limiter instant. A pause therefore never reaches another capture of the cast: the running one
// goes on whether the asking one is taken over, declined or dropped for a newer request.
//
// The frame limiter takes a picture only when its hand-over starts (FrameTiming::read_ended) far
// enough after the last taken one. It alone decides, and tells the capture here the instant from
// which it takes the next: a capture reads nothing sooner, and a change seen meanwhile is read at
// that instant, together with whatever changed since. Both count from the start of a hand-over, so
// the time a hand-over takes (the conversion, slower on a busy machine) never lengthens the
// interval. The instant lives with the limiter, not with a capture: a capture started by a switch
// meets the same rule, and the engine lets the first picture of a new capture through at once.
// Should the instant still move later between a capture's look at it and its hand-over (another
// capture's picture taken meanwhile, as when a switch's new capture starts beside the old one),
// the limiter answers "not taken" (SinkAnswer::NotTaken) and the capture keeps the change for the
// new instant.
//
// The lock here is taken alone or inside the picture mailbox's (which tells the engine's news in
// the order it decided it); no other lock is taken while it is held (a capture's own readiness
// asks the cast's after letting go of its own), and the capture's wake call only signals its
// thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovimar {

class SinkReadiness : public std::enable_shared_from_this<SinkReadiness> {
  public:
    using Clock = std::chrono::steady_clock;

    SinkReadiness() = default;
    // A capture's own readiness over the cast's: ready when neither is held or paused, taking
    // pictures from the later of the two instants, and woken by either.
    explicit SinkReadiness(std::shared_ptr<SinkReadiness> cast) : cast_(std::move(cast)) {}
    static std::shared_ptr<SinkReadiness> over(std::shared_ptr<SinkReadiness> cast) {
        return std::make_shared<SinkReadiness>(std::move(cast));
    }

    // A capture's wake call, registered for as long as this lives.
    class Waker {
      public:
        Waker() = default;
        Waker(Waker&&) = default;
        Waker& operator=(Waker&& other) {
            forget();
            readiness_ = std::move(other.readiness_);
            id_ = other.id_;
            return *this;
        }
        ~Waker() { forget(); }

      private:
        friend class SinkReadiness;
        Waker(std::shared_ptr<SinkReadiness> readiness, std::uint64_t id)
            : readiness_(std::move(readiness)), id_(id) {}
        void forget() {
            if (readiness_) {
                readiness_->forget(id_);
                readiness_.reset();
            }
        }
        std::shared_ptr<SinkReadiness> readiness_;
        std::uint64_t id_ = 0;
    };

    // Engine side: a picture goes to the encoder; the sink is held until release().
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }

    // Engine side: the encoder took the picture, or will take none any more. Wakes the capture
    // when the sink was held.
    void release() {
        std::lock_guard lock(mutex_);
        if (!held_) {
            return;
        }
        held_ = false;
        if (!paused_) {
            wake_all();
        }
    }

    // Engine side: no picture is wanted until resume() (the cast is not attached yet); a change
    // meanwhile is kept, unread, as while held.
    void pause() {
        std::lock_guard lock(mutex_);
        if (!paused_) {
            paused_ = true;
            change_kept_ = false;
            stand_in_ = nullptr;
        }
    }

    // Engine side: pictures are wanted again; wakes the capture when that makes the sink ready.
    // True when the capture keeps a change from the pause (keep_for_resume): it hands that over
    // as soon as the sink is ready, so nothing older needs to be. Should the capture find after
    // all that it cannot read that change (kept_change_unreadable), `stand_in` is called once, on
    // the capture's thread with no lock of ours held: the engine hands over what it has instead.
    bool resume(std::function<void()> stand_in = nullptr) {
        std::lock_guard lock(mutex_);
        if (!paused_) {
            return false;
        }
        paused_ = false;
        if (!held_) {
            wake_all();
        }
        if (!std::exchange(change_kept_, false)) {
            return false;
        }
        stand_in_ = std::move(stand_in);
        return true;
    }

    // Capture side: a change came while the sink is paused. The capture keeps it unread and
    // promises to hand the screen over as soon as it is resumed and ready, whether or not it
    // still differs from the last picture. True when the sink is paused (the promise is made);
    // false otherwise, promising nothing.
    bool keep_for_resume() {
        std::lock_guard lock(mutex_);
        if (!paused_) {
            return false;
        }
        change_kept_ = true;
        return true;
    }

    // Capture side: the change kept for the resume cannot be read now (a window unmapped because
    // it was minimised or its workspace left; a buffer its producer took back). While still
    // paused, the promise is withdrawn and the resume answers false; after a resume that counted
    // on it, the engine's stand-in is called here. Either way the engine hands over the picture
    // it kept, and the capture hands the change over once it can read it. Nothing when nothing
    // was promised.
    void kept_change_unreadable() {
        std::function<void()> stand_in;
        {
            std::lock_guard lock(mutex_);
            change_kept_ = false;
            stand_in = std::exchange(stand_in_, nullptr);
        }
        if (stand_in) {
            stand_in();
        }
    }

    // Engine side: the frame limiter takes the next picture when its hand-over starts at `at` or
    // later; Clock::time_point() for at once. Wakes the capture when that is sooner than before.
    void take_from(Clock::time_point at) {
        std::lock_guard lock(mutex_);
        const bool sooner = at < takes_from_;
        takes_from_ = at;
        if (sooner && !held_ && !paused_) {
            wake_all();
        }
    }

    // Capture side: true when a picture handed over now is taken by the encoder next.
    bool ready() const {
        {
            std::lock_guard lock(mutex_);
            if (held_ || paused_) {
                return false;
            }
        }
        return !cast_ || cast_->ready();
    }

    // Capture side: the instant from which the frame limiter takes a picture handed over.
    Clock::time_point takes_from() const {
        Clock::time_point from;
        {
            std::lock_guard lock(mutex_);
            from = takes_from_;
        }
        return cast_ ? std::max(from, cast_->takes_from()) : from;
    }

    // Capture side: `wake` is called (on the engine's thread, so it must only signal the
    // capture's own) each time the sink is released or the limiter's instant comes sooner, until
    // the returned Waker is gone. Every living registration is called: during a switch where the
    // system asks the person, the new capture runs beside the one it is to replace.
    Waker call_when_ready(std::function<void()> wake) {
        Waker on_cast = cast_ ? cast_->call_when_ready(wake) : Waker();
        std::lock_guard lock(mutex_);
        waker_id_ += 1;
        wakers_[waker_id_] = Registration{std::move(wake), std::move(on_cast)};
        return Waker(shared_from_this(), waker_id_);
    }

  private:
    struct Registration {
        std::function<void()> wake;
        Waker on_cast;  // the same call, registered with the cast's readiness
    };

    void forget(std::uint64_t id) {
        std::optional<Registration> gone;  // let go of after the lock: it unregisters from the cast
        std::lock_guard lock(mutex_);
        if (auto found = wakers_.find(id); found != wakers_.end()) {
            gone.emplace(std::move(found->second));
            wakers_.erase(found);
        }
    }

    void wake_all() const {
        for (const auto& [id, registration] : wakers_) {
            if (registration.wake) {
                registration.wake();
            }
        }
    }

    const std::shared_ptr<SinkReadiness> cast_;  // none: this is the cast's own
    mutable std::mutex mutex_;
    bool held_ = false;
    bool paused_ = false;
    bool change_kept_ = false;  // while paused: the capture keeps a change for the resume
    // After a resume that counted on the kept change: what the engine does should it not come.
    std::function<void()> stand_in_;
    Clock::time_point takes_from_{};
    std::map<std::uint64_t, Registration> wakers_;
    std::uint64_t waker_id_ = 0;
};

}  // namespace tovimar
