// ChildProcess: a helper program started with an argument list (never through a shell), its
// standard input and output as pipes, its standard error shared with ours.
//
// It exists for the external ffmpeg encoder, which must never hang the cast: writes to the
// program give up after a time-out, a blocked read of its output can be woken from another
// thread, and the program can be ended by its process id at any moment. This is the platform
// layer (POSIX here); the encoder above it sees only these calls.
//
// Threads: one thread writes (write_input, close_input), one thread reads (read_output); any
// thread may call interrupt_output. end() and the destructor run once both are done with it,
// except that end() may run while a reader is blocked (it wakes it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace tovimar {

class ChildProcess {
  public:
    // Starts `program` (searched in PATH when it holds no slash) with `arguments`. The error is
    // the system's text for why it could not start. Ignores SIGPIPE in this process, once, so a
    // program that dies turns our writes into errors instead of ending us.
    static Result<ChildProcess, std::string> start(const std::string& program,
                                                   const std::vector<std::string>& arguments);

    // Writes every byte unless the program takes none of them for `timeout` overall. The error
    // is the system's text, or a time-out text. While the program is not taking input,
    // `give_up` (when given) is asked every 50 ms at most; true abandons the write with an error.
    Result<void, std::string> write_input(std::span<const std::uint8_t> bytes,
                                          std::chrono::milliseconds timeout,
                                          const std::function<bool()>& give_up = {});
    void close_input();
    bool has_input() const { return input_fd_ >= 0; }

    // Blocks until output arrives: the byte count, or 0 when the output has ended, failed or the
    // reader was interrupted.
    std::size_t read_output(std::span<std::uint8_t> buffer);
    // Wakes a blocked read_output and makes every later one return 0.
    void interrupt_output();

    // Closes the input, kills the program and waits for it. Safe to call more than once.
    void end();

    int pid() const { return pid_; }

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

  private:
    ChildProcess() = default;
    void close_all();

    int pid_ = -1;
    int input_fd_ = -1;   // our end of the program's standard input (non-blocking)
    int output_fd_ = -1;  // our end of the program's standard output
    int wake_read_fd_ = -1;
    int wake_write_fd_ = -1;
};

}  // namespace tovimar
