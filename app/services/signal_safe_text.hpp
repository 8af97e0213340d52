// Text for the crash handler, built with async-signal-safe calls only (no allocation, no locks, no
// stdio): the handler runs at the moment of a fault, on any thread, possibly with the heap in an
// unknown state. Texts go into caller-owned buffers and are always NUL-terminated; what does not
// fit is cut.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace tovimar::app::services {

void safe_write(int fd, const char* text, std::size_t size);
void safe_write(int fd, const char* text);

// Append to buffer[*at ...], moving *at on: a text, a number in decimal, a number as 0x and
// lower-case hexadecimal digits, and the name of process `pid` as the system shows it, in
// parentheses (nothing when it cannot be read: the process may have ended already).
void safe_append(char* buffer, std::size_t size, std::size_t* at, const char* text);
void safe_append_number(char* buffer, std::size_t size, std::size_t* at, unsigned long value);
void safe_append_hex(char* buffer, std::size_t size, std::size_t* at, unsigned long value);
void safe_append_process_name(char* buffer, std::size_t size, std::size_t* at, pid_t pid);

// Appends the failure's own description: "fatal signal " with the signal's name and where it came
// from. A fault of this thread names the address; a signal that another program sent (kill,
// sigqueue, tgkill) names the sender and its user, since nothing in this program went wrong.
void describe_signal(char* line, std::size_t size, std::size_t* at, int signal_number,
                     const siginfo_t* info);

}  // namespace tovimar::app::services
