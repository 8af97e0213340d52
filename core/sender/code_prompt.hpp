// CodePrompt: asks the application for the pairing code in a way that a stop can end.
//
// The application's code callback may wait minutes for the user to type the code, and nothing
// in it knows about the cast's stop. The prompt therefore runs the callback on a thread of its
// own and waits for whichever comes first: the answer, or the stop (then it answers "no code"
// and the first connection ends as stopped). The callback's thread is joined when the prompt is
// destroyed, which happens after the cast has delivered its result (the cast thread shares the
// prompt with the link's thread that asks): the application ends its wait for the code once it
// has the result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/sender/cast_types.hpp"

namespace tovimar {

class CodePrompt {
  public:
    // `stopped` is asked every `poll` while the callback runs.
    CodePrompt(CodeCallback on_code, std::function<bool()> stopped, std::chrono::milliseconds poll);
    ~CodePrompt();
    CodePrompt(const CodePrompt&) = delete;
    CodePrompt& operator=(const CodePrompt&) = delete;

    // The code the user typed; nothing when the callback gave none or the stop came first.
    std::optional<std::string> ask(const std::string& pairing_code);

  private:
    struct Answer {
        std::mutex mutex;
        std::condition_variable given;
        bool done = false;
        std::optional<std::string> code;
    };

    std::shared_ptr<CodeCallback> on_code_;
    std::function<bool()> stopped_;
    std::chrono::milliseconds poll_;
    std::thread asking_;  // the callback's thread of the last question
};

}  // namespace tovimar
