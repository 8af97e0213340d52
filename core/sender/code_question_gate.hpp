// CodeQuestionGate: the question for the pairing code, in order with the cast's other events.
//
// The link asks for the code on a thread of its own (the connection is read meanwhile), and that
// thread may run late: its NeedsCode must never reach the application after the connection attempt
// is over, when the cast may already have failed (the page would then ask for a code, and raise
// its window, for a cast that has ended). So the cast thread closes the gate as soon as the
// attempt is over, before it sends anything else or returns its result: a question that comes
// later is neither announced nor asked (it is answered with no code), and the closing waits for a
// NeedsCode that is being sent.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/link/connect.hpp"
#include "core/sender/cast_types.hpp"

namespace tovimar {

class CodeQuestionGate {
  public:
    CodeQuestionGate() = default;
    CodeQuestionGate(const CodeQuestionGate&) = delete;
    CodeQuestionGate& operator=(const CodeQuestionGate&) = delete;
    // Closes the gate, also when the cast thread leaves by an exception.
    ~CodeQuestionGate() { close(); }

    // The link's pairing callback: while the gate is open, sends NeedsCode through `on_status`,
    // then asks `on_code` and returns its answer. It may outlive the gate (it shares its state).
    AskCode asking(StatusCallback on_status, CodeCallback on_code) const {
        return [state = state_, on_status = std::move(on_status), on_code = std::move(on_code)](
                   const std::string& code) -> std::optional<std::string> {
            {
                std::lock_guard lock(state->mutex);
                if (state->closed) {
                    return std::nullopt;
                }
                if (on_status) {
                    on_status(cast_event::NeedsCode{});
                }
            }
            return on_code ? on_code(code) : std::nullopt;
        };
    }

    // Nothing is asked from now on; returns once a NeedsCode being sent has gone out.
    void close() const {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }

  private:
    struct State {
        std::mutex mutex;
        bool closed = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tovimar
