#include "core/sender/code_prompt.hpp"

#include "core/sender/engine_thread.hpp"

namespace tovimar {

CodePrompt::CodePrompt(CodeCallback on_code, std::function<bool()> stopped,
                       std::chrono::milliseconds poll)
    : on_code_(std::make_shared<CodeCallback>(std::move(on_code))),
      stopped_(std::move(stopped)),
      poll_(poll) {}

CodePrompt::~CodePrompt() {
    if (asking_.joinable()) {
        asking_.join();
    }
}

std::optional<std::string> CodePrompt::ask(const std::string& pairing_code) {
    if (!*on_code_) {
        return std::nullopt;
    }
    if (asking_.joinable()) {
        // An earlier question that the stop cut short is still with the application: a new one
        // cannot be asked until it has answered (the stop ends this cast's questions anyway).
        if (stopped_()) {
            return std::nullopt;
        }
        asking_.join();
    }
    auto answer = std::make_shared<Answer>();
    asking_ = spawn_engine_thread("tovimar-code", [on_code = on_code_, answer, pairing_code] {
        std::optional<std::string> code;
        struct Deliver {
            Answer& answer;
            std::optional<std::string>& code;
            ~Deliver() {
                std::lock_guard lock(answer.mutex);
                answer.code = std::move(code);
                answer.done = true;
                answer.given.notify_all();
            }
        } deliver{*answer, code};  // also when the callback throws: that counts as no code
        code = (*on_code)(pairing_code);
    });
    std::unique_lock lock(answer->mutex);
    while (!answer->given.wait_for(lock, poll_, [&] { return answer->done; })) {
        if (stopped_()) {
            return std::nullopt;
        }
    }
    return std::move(answer->code);
}

}  // namespace tovimar
