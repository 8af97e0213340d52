// The cast's asynchronous runtime: one Asio io_context with worker threads of its own, used only to
// run the link's connect, the session's writer and reader, and its close. Engine threads that need
// a link operation drive it to completion with `block_on`, waiting on their own thread.
//
// Destroying the runtime stops it and joins its workers; the engine destroys it last, after every
// session it carried has been closed or dropped.
#pragma once

#include <future>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

namespace tovimar {

class CastRuntime {
  public:
    // Two workers: one for the writer and one for the reader of a session is all a cast needs.
    static constexpr int kWorkerThreads = 2;

    // Throws std::system_error when a worker thread cannot be started.
    explicit CastRuntime(int workers = kWorkerThreads);
    ~CastRuntime();
    CastRuntime(const CastRuntime&) = delete;
    CastRuntime& operator=(const CastRuntime&) = delete;

    asio::io_context& io() { return io_; }

    // Runs `task` on the runtime and waits for its result on the calling thread (never call it from
    // a worker). An exception escaping the task is thrown here. Each task runs on a strand of its
    // own: the runtime has several workers, and the branches of an awaitable `a || b` inside the
    // task must never run at the same time.
    template <class T>
    T block_on(asio::awaitable<T> task) {
        std::promise<T> promise;
        std::future<T> result = promise.get_future();
        asio::co_spawn(asio::make_strand(io_), deliver(std::move(task), &promise),
                       [&promise](std::exception_ptr e) {
                           if (e) {
                               promise.set_exception(e);
                           }
                       });
        return result.get();
    }
    void block_on(asio::awaitable<void> task) {
        asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
    }

  private:
    // Results need not have a default value (a session or its error), so they travel by promise.
    template <class T>
    static asio::awaitable<void> deliver(asio::awaitable<T> task, std::promise<T>* promise) {
        promise->set_value(co_await std::move(task));
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

}  // namespace tovimar
