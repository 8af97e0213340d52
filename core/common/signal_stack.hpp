// A signal stack of the calling thread's own, for as long as the object lives.
//
// A fatal signal is handled on the thread that caused it. When that thread has overflowed its own
// stack (runaway recursion in an encoder, a parser or a command), the handler cannot run there, and
// the kernel ends the process without a word: the crash evidence the next start relies on is never
// written. Every long-lived thread of ours therefore holds one of these at the top of its body; the
// crash handlers are installed with SA_ONSTACK and run on it. The main thread has its own, set up
// with the handlers.
//
// The stack is mapped with an inaccessible page below it, so a handler that overruns it faults
// instead of writing over other memory. A thread that already has an alternate stack keeps it (and
// this object does nothing); otherwise the stack is taken down and unmapped when the object goes,
// before the thread ends.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace tovimar {

class ThreadSignalStack {
  public:
    // Large enough for the crash handler: it formats a line and walks the failed stack.
    static constexpr std::size_t kMinimumSize = 64 * 1024;

    ThreadSignalStack() {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
            return;  // the thread already has one (or we cannot tell): leave it alone
        }
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        size_ = round_up(std::max<std::size_t>(kMinimumSize, system_minimum()));
        void* mapped = ::mmap(nullptr, page_ + size_, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapped == MAP_FAILED) {
            return;  // the thread runs without one, as it would have before
        }
        ::mprotect(mapped, page_, PROT_NONE);  // the guard page below the stack
        stack_t stack{};
        stack.ss_sp = static_cast<char*>(mapped) + page_;
        stack.ss_size = size_;
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(mapped, page_ + size_);
            return;
        }
        mapping_ = mapped;
    }

    ~ThreadSignalStack() {
        if (mapping_ == nullptr) {
            return;
        }
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(mapping_, page_ + size_);
    }

    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

    // Whether this object put a stack in place (false when the thread had one already).
    bool installed() const { return mapping_ != nullptr; }

  private:
    static std::size_t system_minimum() {
#ifdef _SC_SIGSTKSZ
        const long size = ::sysconf(_SC_SIGSTKSZ);
        if (size > 0) {
            return static_cast<std::size_t>(size);
        }
#endif
        return 0;
    }
    std::size_t round_up(std::size_t size) const {
        return (size + page_ - 1) / page_ * page_;
    }

    void* mapping_ = nullptr;
    std::size_t page_ = 0;
    std::size_t size_ = 0;
};

}  // namespace tovimar
