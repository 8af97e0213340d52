#include "core/link/pairing_wait.hpp"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/common/signal_stack.hpp"
#include "core/link/control_message.hpp"

namespace tovimar {
namespace {

// The pairing callback on a thread of its own. Its answer is looked at, never awaited, so the
// handshake can stop caring about it; the thread then finishes on its own.
class CodeQuestion {
  public:
    CodeQuestion(const AskCode& ask_code, const std::string& code)
        : slot_(std::make_shared<Slot>()) {
        try {
            thread_ = std::thread([slot = slot_, ask_code, code] {
                const ThreadSignalStack signal_stack;
                std::optional<std::string> typed;
                try {
                    typed = ask_code ? ask_code(code) : std::nullopt;
                } catch (...) {
                    // A failing callback counts as no answer.
                }
                std::lock_guard lock(slot->mutex);
                slot->answer = std::move(typed);
            });
        } catch (const std::system_error&) {
            // No thread for the question: nobody can answer it.
            slot_->answer = std::optional<std::string>();
        }
    }
    CodeQuestion(const CodeQuestion&) = delete;
    CodeQuestion& operator=(const CodeQuestion&) = delete;

    ~CodeQuestion() {
        if (!thread_.joinable()) {
            return;
        }
        if (answer()) {
            thread_.join();  // it has answered and is ending
        } else {
            thread_.detach();  // it owns all it touches, and ends when its callback returns
        }
    }

    // The answer once the callback has returned, else nothing.
    std::optional<std::optional<std::string>> answer() const {
        std::lock_guard lock(slot_->mutex);
        return slot_->answer;
    }

  private:
    struct Slot {
        std::mutex mutex;
        std::optional<std::optional<std::string>> answer;
    };
    std::shared_ptr<Slot> slot_;
    std::thread thread_;
};

// The messages of the admission wait that end the handshake with a failure, whatever comes after.
bool fails_the_handshake(const nlohmann::json& message) {
    const std::string type = message_type(message);
    return type == "reject" || (type == "pair_result" && !flag_member(message, "ok"));
}

// The messages that the admission wait acts on; it reads past any other.
bool acted_on_in_admission(const nlohmann::json& message) {
    const std::string type = message_type(message);
    return type == "ready" || type == "reject" || type == "pair_result" || type == "pair_required";
}

}  // namespace

struct BackgroundRead::Shared {
    explicit Shared(const asio::strand<asio::any_io_executor>& strand) : wake(strand) {}
    std::optional<LinkResult<ControlMessage>> outcome;  // set on the strand
    asio::steady_timer wake;  // a wait for the outcome; cancelled when the outcome is set
};

BackgroundRead::BackgroundRead(std::shared_ptr<Shared> shared, std::shared_ptr<TlsStream> stream)
    : shared_(std::move(shared)), stream_(std::move(stream)) {}

BackgroundRead BackgroundRead::start(const asio::strand<asio::any_io_executor>& strand,
                                     std::shared_ptr<TlsStream> stream,
                                     std::shared_ptr<void> keep_alive) {
    auto shared = std::make_shared<Shared>(strand);
    asio::co_spawn(
        strand,
        [shared, stream, keep_alive = std::move(keep_alive)]() -> asio::awaitable<void> {
            shared->outcome = co_await read_frame(*stream);
            shared->wake.cancel();
        },
        asio::detached);
    return BackgroundRead(std::move(shared), std::move(stream));
}

BackgroundRead::~BackgroundRead() {
    if (shared_ && stream_ && !shared_->outcome) {
        std::error_code ignored;
        stream_->lowest_layer().close(ignored);
    }
}

std::optional<LinkResult<ControlMessage>> BackgroundRead::take() {
    if (!shared_ || !shared_->outcome) {
        return std::nullopt;
    }
    auto outcome = std::move(shared_->outcome);
    shared_.reset();
    return outcome;
}

asio::awaitable<bool> BackgroundRead::settle_within(std::chrono::milliseconds limit) {
    if (!shared_ || shared_->outcome) {
        co_return true;
    }
    // The outcome is set on this strand, so it cannot come between the look above and the wait:
    // its cancel finds the wait in place.
    shared_->wake.expires_after(limit);
    std::error_code ignored;
    co_await shared_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
}

asio::awaitable<std::optional<LinkResult<ControlMessage>>> BackgroundRead::take_within(
    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto outcome = take()) {
            co_return outcome;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero() || !co_await settle_within(left)) {
            co_return std::nullopt;
        }
    }
}

asio::awaitable<PairingWait> wait_for_pairing_code(
    const asio::strand<asio::any_io_executor>& strand, std::shared_ptr<TlsStream> stream,
    std::shared_ptr<void> keep_alive, const AskCode& ask_code, const std::string& code,
    std::chrono::milliseconds poll, ReadAhead& ahead) {
    const CodeQuestion question(ask_code, code);
    PairingWait wait;
    if (!ahead.running) {
        ahead.running = BackgroundRead::start(strand, stream, keep_alive);
    }
    for (;;) {
        if (auto answer = question.answer()) {
            wait.typed = std::move(*answer);
            co_return wait;
        }
        auto outcome = ahead.running->take();
        if (!outcome) {
            // Nothing has come yet: wait for the read, looking at the answer now and then.
            if (!co_await ahead.running->settle_within(poll)) {
                wait.error = LinkError::Network{"the connection attempt was abandoned"};
                co_return wait;
            }
            continue;
        }
        ahead.running.reset();
        if (!*outcome) {
            wait.error = std::move(*outcome).error();
            co_return wait;
        }
        if (!**outcome) {
            wait.error = LinkError::Network{"the receiver closed the connection"};
            co_return wait;
        }
        nlohmann::json message = std::move(**outcome).value();
        if (fails_the_handshake(message)) {
            // The receiver has decided: what it said before no longer matters.
            ahead.kept.clear();
            ahead.kept.push_back(std::move(message));
            co_return wait;
        }
        if (acted_on_in_admission(message) && ahead.kept.size() < ReadAhead::kMostKept) {
            ahead.kept.push_back(std::move(message));
        }
        // Read on at once: more may be waiting.
        ahead.running = BackgroundRead::start(strand, stream, keep_alive);
    }
}

}  // namespace tovimar
