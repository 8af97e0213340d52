/*
 * Starts worker threads that each run the shared io_context, and on destruction releases the work
 * guard, stops the context and joins them.
 */
#include "core/sender/cast_runtime.hpp"

#include <pthread.h>

#include "core/common/signal_stack.hpp"

namespace tovimar {

CastRuntime::CastRuntime(int workers) : io_(workers), work_(asio::make_work_guard(io_)) {
    try {
        for (int i = 0; i < workers; ++i) {
            workers_.emplace_back([this] {
                const ThreadSignalStack signal_stack;
                pthread_setname_np(pthread_self(), "tovimar-link");
                io_.run();
            });
        }
    } catch (...) {
        // A failed start stops the context first, so workers already running leave run() and the
        // joins cannot hang before the rethrow.
        io_.stop();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        throw;
    }
}

CastRuntime::~CastRuntime() {
    work_.reset();
    io_.stop();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

}  // namespace tovimar
