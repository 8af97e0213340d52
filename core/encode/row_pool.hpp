// RowPool: a small, persistent set of worker threads that picture conversions share out rows to.
//
// Converting a picture splits its rows into a handful of contiguous runs; starting fresh threads
// for every picture costs more than the work of a run at 1080p, so the workers are started once and
// then woken per picture. The calling thread always takes part: it claims runs itself until none
// are left and then waits for the runs that workers took, so a pool of one worker is plain
// single-threaded work with no threads at all.
//
// Promises:
// - run() returns only when every run has finished; runs of one call may execute in any order and
//   on any of the pool's threads, so each run must touch its own output only.
// - Several threads may call run() on the same pool at once (for example two casts); their runs
//   share the workers and each call still waits only for its own runs.
// - A worker thread that cannot be started leaves the pool smaller; the output is the same, only
//   slower. The destructor wakes and joins every worker; no thread outlives the pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tovimar {

class RowPool {
  public:
    // The processors this process may use (its affinity and CPU quota), capped at 8.
    static unsigned default_workers();

    // `workers` counts the calling thread: a pool of n starts n - 1 threads. 0 counts as 1.
    explicit RowPool(unsigned workers = default_workers());
    ~RowPool();
    RowPool(const RowPool&) = delete;
    RowPool& operator=(const RowPool&) = delete;

    // How many threads share a call's runs, the caller included.
    unsigned workers() const { return static_cast<unsigned>(threads_.size()) + 1; }

    // Calls job(context, i) for every i in [0, runs) and returns when all have finished.
    // `job` must not throw.
    void run(unsigned runs, void (*job)(void* context, unsigned index), void* context);

    template <class Job>
    void run(unsigned runs, Job& job) {
        run(
            runs, [](void* context, unsigned index) { (*static_cast<Job*>(context))(index); },
            &job);
    }

  private:
    // One call of run(): its runs are claimed in order by whichever thread gets there first.
    struct Batch {
        void (*job)(void*, unsigned) = nullptr;
        void* context = nullptr;
        unsigned runs = 0;
        unsigned next = 0;
        unsigned finished = 0;
        std::condition_variable done;
    };

    void worker_loop();
    // Claims the next run of the oldest batch with work left; the caller holds mutex_.
    bool claim(Batch*& batch, unsigned& index);
    void finish(Batch* batch);

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::vector<Batch*> open_batches_;  // batches with runs not yet claimed
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The pool that conversions use when the caller names none: created on first use with the default
// number of workers and joined when the process exits.
RowPool& shared_row_pool();

}  // namespace tovimar
