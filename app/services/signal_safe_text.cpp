#include "app/services/signal_safe_text.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tovimar::app::services {

namespace {

std::size_t safe_length(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "?";
    }
}

// What the signal means when the processor or the system raised it for this thread.
const char* signal_meaning(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return " (invalid memory access)";
        case SIGBUS:
            return " (bus error)";
        case SIGILL:
            return " (illegal instruction)";
        case SIGFPE:
            return " (arithmetic error)";
        case SIGABRT:
            return " (aborted)";
        default:
            return "";
    }
}

}  // namespace

void safe_write(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, text, size);
        if (written <= 0) {
            return;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

void safe_write(int fd, const char* text) {
    safe_write(fd, text, safe_length(text));
}

// Appends a number in decimal to the buffer at *at.
void safe_append_number(char* buffer, std::size_t size, std::size_t* at, unsigned long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 24);
    while (n > 0 && *at + 1 < size) {
        buffer[(*at)++] = digits[--n];
    }
    buffer[*at] = '\0';
}

// Appends a number as 0x and lower-case hexadecimal digits.
void safe_append_hex(char* buffer, std::size_t size, std::size_t* at, unsigned long value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char digits[24];
    int n = 0;
    do {
        digits[n++] = kDigits[value & 15];
        value >>= 4;
    } while (value != 0 && n < 24);
    if (*at + 3 < size) {
        buffer[(*at)++] = '0';
        buffer[(*at)++] = 'x';
    }
    while (n > 0 && *at + 1 < size) {
        buffer[(*at)++] = digits[--n];
    }
    buffer[*at] = '\0';
}

void safe_append(char* buffer, std::size_t size, std::size_t* at, const char* text) {
    while (*text != '\0' && *at + 1 < size) {
        buffer[(*at)++] = *text++;
    }
    buffer[*at] = '\0';
}

// Appends the name of process `pid` as the system shows it (its "comm"), in parentheses; nothing
// when it cannot be read (the sender may have ended already).
void safe_append_process_name(char* buffer, std::size_t size, std::size_t* at, pid_t pid) {
    char path[64];
    std::size_t path_at = 0;
    path[0] = '\0';
    safe_append(path, sizeof path, &path_at, "/proc/");
    safe_append_number(path, sizeof path, &path_at, static_cast<unsigned long>(pid));
    safe_append(path, sizeof path, &path_at, "/comm");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char name[32] = {};
    const ssize_t got = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    if (got <= 0) {
        return;
    }
    name[got] = '\0';
    for (ssize_t i = 0; i < got; ++i) {
        if (name[i] == '\n' || static_cast<unsigned char>(name[i]) < 0x20) {
            name[i] = '\0';
            break;
        }
    }
    safe_append(buffer, size, at, " (");
    safe_append(buffer, size, at, name);
    safe_append(buffer, size, at, ")");
}

// The failure's own description: which signal, and where it came from. A fault of this thread
// names the address; a signal that another program sent (kill, sigqueue, tgkill) names the
// sender, since nothing in this program went wrong.
void describe_signal(char* line, std::size_t size, std::size_t* at, int signal_number,
                     const siginfo_t* info) {
    safe_append(line, size, at, "fatal signal ");
    safe_append(line, size, at, signal_name(signal_number));
    const bool sent = info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE ||
                                          info->si_code == SI_TKILL);
    if (sent && info->si_pid != ::getpid()) {
        safe_append(line, size, at, " sent by process ");
        safe_append_number(line, size, at, static_cast<unsigned long>(info->si_pid));
        safe_append_process_name(line, size, at, info->si_pid);
        safe_append(line, size, at, " of user ");
        safe_append_number(line, size, at, static_cast<unsigned long>(info->si_uid));
        return;
    }
    if (sent) {
        // abort() and raise() send the signal to the thread itself.
        safe_append(line, size, at,
                    signal_number == SIGABRT ? signal_meaning(signal_number)
                                             : " raised by the program itself");
        return;
    }
    if (info != nullptr && info->si_code <= 0) {
        // Queued by the system on someone's request (a timer, asynchronous input and output).
        safe_append(line, size, at, " sent by the system (code -");
        safe_append_number(line, size, at, static_cast<unsigned long>(-info->si_code));
        safe_append(line, size, at, ")");
        return;
    }
    safe_append(line, size, at, signal_meaning(signal_number));
    if (info != nullptr && (signal_number == SIGSEGV || signal_number == SIGBUS)) {
        safe_append(line, size, at, " at address ");
        safe_append_hex(line, size, at, reinterpret_cast<unsigned long>(info->si_addr));
    }
}

}  // namespace tovimar::app::services
