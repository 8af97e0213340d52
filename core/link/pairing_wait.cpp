#include "core/link/pairing_wait.hpp"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

// Waits `period` on the strand; false when the wait was cancelled (the attempt is abandoned).
asio::awaitable<bool> pause(asio::steady_timer& timer, std::chrono::milliseconds period) {
    timer.expires_after(period);
    std::error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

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
    std::optional<LinkResult<ControlMessage>> outcome;  // set on the strand
};

BackgroundRead::BackgroundRead(std::shared_ptr<Shared> shared, std::shared_ptr<TlsStream> stream)
    : shared_(std::move(shared)), stream_(std::move(stream)) {}

BackgroundRead BackgroundRead::start(const asio::strand<asio::any_io_executor>& strand,
                                     std::shared_ptr<TlsStream> stream,
                                     std::shared_ptr<void> keep_alive) {
    auto shared = std::make_shared<Shared>();
    asio::co_spawn(
        strand,
        [shared, stream, keep_alive = std::move(keep_alive)]() -> asio::awaitable<void> {
            shared->outcome = co_await read_frame(*stream);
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

asio::awaitable<std::optional<LinkResult<ControlMessage>>> BackgroundRead::take_within(
    std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto outcome = take()) {
            co_return outcome;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero() ||
            !co_await pause(timer, std::min(poll, left))) {
            co_return std::nullopt;
        }
    }
}

asio::awaitable<PairingWait> wait_for_pairing_code(
    const asio::strand<asio::any_io_executor>& strand, std::shared_ptr<TlsStream> stream,
    std::shared_ptr<void> keep_alive, const AskCode& ask_code, const std::string& code,
    std::chrono::milliseconds poll) {
    const CodeQuestion question(ask_code, code);
    PairingWait wait;
    wait.pending = BackgroundRead::start(strand, stream, keep_alive);
    asio::steady_timer timer(strand);
    for (;;) {
        if (auto answer = question.answer()) {
            wait.typed = std::move(*answer);
            co_return wait;
        }
        if (auto outcome = wait.pending ? wait.pending->take() : std::nullopt) {
            wait.pending.reset();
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
                wait.next = std::move(message);
                co_return wait;
            }
            if (acted_on_in_admission(message)) {
                wait.next = std::move(message);  // for after the answer; the watching ends here
            } else {
                wait.pending = BackgroundRead::start(strand, stream, keep_alive);
            }
        }
        if (!co_await pause(timer, poll)) {
            wait.error = LinkError::Network{"the connection attempt was abandoned"};
            co_return wait;
        }
    }
}

}  // namespace tovimar
