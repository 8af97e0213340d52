// The pairing-code question of a cast's first connection and the gate that keeps its NeedsCode in
// order with the cast's other events: announced then asked while the attempt runs, neither once it
// is over, and an announcement under way finished before the attempt counts as over.
#include "core/sender/code_question_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

namespace tovimar {
namespace {

using namespace std::chrono_literals;

// What the cast's callbacks saw, in order: "needs_code", "asked <code>", or the test's own notes.
class Record {
  public:
    void note(std::string what) {
        std::lock_guard lock(mutex_);
        notes_.push_back(std::move(what));
        changed_.notify_all();
    }
    std::vector<std::string> notes() const {
        std::lock_guard lock(mutex_);
        return notes_;
    }
    // Waits until `what` was noted, at most `limit`; true when it was.
    bool wait_for(const std::string& what, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::find(notes_.begin(), notes_.end(), what) != notes_.end();
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> notes_;
};

TEST(CodeQuestionGate, AnnouncesThenAsksWhileOpenAndNeitherOnceClosed) {
    struct Case {
        const char* what;
        bool closed_first;
        std::optional<std::string> answer;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"open", false, "123456", {"needs_code", "asked 123456"}},
        {"closed before the question came", true, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Record record;
        AskCode ask;
        {
            const CodeQuestionGate gate;
            ask = gate.asking(
                [&](CastEvent event) {
                    if (std::holds_alternative<cast_event::NeedsCode>(event)) {
                        record.note("needs_code");
                    }
                },
                [&](const std::string& code) -> std::optional<std::string> {
                    record.note("asked " + code);
                    return code;
                });
            if (c.closed_first) {
                gate.close();
            }
            EXPECT_EQ(ask("123456"), c.answer);
        }
        EXPECT_EQ(record.notes(), c.notes);
        // The callback outlives its gate, which counts as closed then.
        EXPECT_EQ(ask("654321"), std::nullopt);
        EXPECT_EQ(record.notes(), c.notes);
    }
}

TEST(CodeQuestionGate, ClosingWaitsForANeedsCodeUnderWay) {
    // The question's thread is in the middle of sending NeedsCode when the attempt ends: the end
    // (and so the cast's next event or result) must come after it. The sending looks whether the
    // closing got past it, for a second at most, so that a gate that lets it pass fails here.
    Record record;
    const CodeQuestionGate gate;
    const AskCode ask = gate.asking(
        [&](CastEvent) {
            record.note("sending");
            record.wait_for("closing", 10s);
            record.wait_for("closed", 1s);
            record.note("needs_code");
        },
        [&](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    std::thread question([&] { ask("000042"); });
    ASSERT_TRUE(record.wait_for("sending", 10s));
    std::thread closer([&] {
        record.note("closing");
        gate.close();
        record.note("closed");
    });
    closer.join();
    question.join();
    EXPECT_EQ(record.notes(),
              (std::vector<std::string>{"sending", "closing", "needs_code", "closed"}));
}

}  // namespace
}  // namespace tovimar
