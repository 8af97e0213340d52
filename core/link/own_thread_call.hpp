// call_on_own_thread(): runs a call that may block for long (a person typing a pairing code) on a
// thread of its own and resumes the waiting coroutine with its value, so that no worker thread of
// the runtime is held meanwhile. The runtime keeps running (its work is counted) until the call
// has returned; the thread is joined when its value is delivered.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/common/signal_stack.hpp"

namespace tovimar {

namespace detail {
// Owns the helper thread; whoever releases it last joins it (or lets it finish on its own when
// that is the helper thread itself).
struct OwnThread {
    std::mutex mutex;  // the thread handle is set by the caller and read by the delivery
    std::thread thread;
    ~OwnThread() {
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }
};
}  // namespace detail

// Runs call() on its own thread; a call that throws gives fallback.
template <class T>
asio::awaitable<T> call_on_own_thread(std::function<T()> call, T fallback) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
        [&](auto handler) {
            auto owner = std::make_shared<detail::OwnThread>();
            auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            std::lock_guard lock(owner->mutex);
            owner->thread =
                std::thread([owner, call = std::move(call), fallback = std::move(fallback),
                             handler = std::move(handler), work = std::move(work)]() mutable {
                    const ThreadSignalStack signal_stack;
                    T value = fallback;
                    try {
                        value = call();
                    } catch (...) {
                        // A failing callback counts as no answer.
                    }
                    asio::post(work, [owner = std::move(owner), handler = std::move(handler),
                                      value = std::move(value)]() mutable {
                        {
                            std::lock_guard lock(owner->mutex);
                            if (owner->thread.joinable() &&
                                owner->thread.get_id() != std::this_thread::get_id()) {
                                owner->thread.join();
                            }
                        }
                        std::move(handler)(std::move(value));
                    });
                });
        },
        asio::use_awaitable);
}

}  // namespace tovimar
