#include "core/encode/row_pool.hpp"

#include <algorithm>
#include <system_error>

#include "core/common/signal_stack.hpp"
#include "core/encode/x264_threads.hpp"

namespace tovimar {

namespace {
// More threads than this gain nothing on one picture: its rows are read faster than memory
// delivers.
constexpr unsigned kMostWorkers = 8;
}  // namespace

unsigned RowPool::default_workers() {
    // The processors this process may use, not the machine's: a sender confined to one core (by
    // taskset or a container) would otherwise cut each picture into parts that wait for each other
    // and for the encoder on that one core.
    return std::min(usable_cores(), kMostWorkers);
}

RowPool::RowPool(unsigned workers) {
    const unsigned extra = workers > 1 ? workers - 1 : 0;
    threads_.reserve(extra);
    for (unsigned i = 0; i < extra; ++i) {
        try {
            threads_.emplace_back([this] {
                const ThreadSignalStack signal_stack;
                worker_loop();
            });
        } catch (const std::system_error&) {
            // The system refused a thread: the remaining ones (and the caller) do its share.
            break;
        }
    }
}

RowPool::~RowPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

bool RowPool::claim(Batch*& batch, unsigned& index) {
    if (open_batches_.empty()) {
        return false;
    }
    batch = open_batches_.front();
    index = batch->next++;
    if (batch->next == batch->runs) {
        open_batches_.erase(open_batches_.begin());
    }
    return true;
}

void RowPool::finish(Batch* batch) {
    // Notified under the lock: once the caller sees its batch finished it may free it, so nothing
    // here may touch the batch after the lock is released.
    std::lock_guard lock(mutex_);
    if (++batch->finished == batch->runs) {
        batch->done.notify_all();
    }
}

void RowPool::worker_loop() {
    for (;;) {
        Batch* batch = nullptr;
        unsigned index = 0;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !open_batches_.empty(); });
            if (!claim(batch, index)) {
                return;  // stopping, and nothing is left to do
            }
        }
        batch->job(batch->context, index);
        finish(batch);
    }
}

void RowPool::run(unsigned runs, void (*job)(void*, unsigned), void* context) {
    if (runs == 0) {
        return;
    }
    if (threads_.empty() || runs == 1) {
        for (unsigned i = 0; i < runs; ++i) {
            job(context, i);
        }
        return;
    }
    Batch batch;
    batch.job = job;
    batch.context = context;
    batch.runs = runs;
    {
        std::lock_guard lock(mutex_);
        open_batches_.push_back(&batch);
    }
    work_ready_.notify_all();
    // The caller works on its own batch only, so it never waits on another caller's rows.
    for (;;) {
        unsigned index = 0;
        {
            std::lock_guard lock(mutex_);
            if (batch.next == batch.runs) {
                break;
            }
            index = batch.next++;
            if (batch.next == batch.runs) {
                open_batches_.erase(std::find(open_batches_.begin(), open_batches_.end(), &batch));
            }
        }
        job(context, index);
        finish(&batch);
    }
    std::unique_lock lock(mutex_);
    batch.done.wait(lock, [&batch] { return batch.finished == batch.runs; });
}

RowPool& shared_row_pool() {
    static RowPool pool;
    return pool;
}

}  // namespace tovimar
