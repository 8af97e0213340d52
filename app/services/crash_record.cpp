#include "app/services/crash_record.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <typeinfo>

#include "app/core/cast_marker.hpp"
#include "app/services/text.hpp"

namespace tovimar::app::services {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr std::size_t kPathLimit = 4096;

// Everything the signal handler uses is prepared here, before any failure: the handler itself
// allocates nothing and calls only async-signal-safe functions.
struct HookState {
    char crash_path[kPathLimit] = {};
    char folder[kPathLimit] = {};
    struct sigaction previous[32] = {};
    std::terminate_handler previous_terminate = nullptr;
    std::atomic<unsigned> temporary_counter{0};
};

HookState& hook() {
    static HookState state;
    return state;
}

// Set while the terminate handler hands over to the previous handler, whose abort() must not
// overwrite the text the terminate handler wrote.
thread_local bool terminate_recorded = false;

std::string thread_name() {
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0') {
        return "?";
    }
    return name;
}

// --- async-signal-safe helpers ---

std::size_t safe_length(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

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

const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "SIGSEGV (invalid memory access)";
        case SIGBUS:
            return "SIGBUS (bus error)";
        case SIGILL:
            return "SIGILL (illegal instruction)";
        case SIGFPE:
            return "SIGFPE (arithmetic error)";
        case SIGABRT:
            return "SIGABRT (aborted)";
        default:
            return "fatal signal";
    }
}

// A temporary file name of this writer's own: crash.txt.<pid>.<n>.tmp
void temporary_path(char* buffer, std::size_t size) {
    std::size_t at = 0;
    safe_append(buffer, size, &at, hook().crash_path);
    safe_append(buffer, size, &at, ".");
    safe_append_number(buffer, size, &at, static_cast<unsigned long>(::getpid()));
    safe_append(buffer, size, &at, ".");
    safe_append_number(buffer, size, &at, hook().temporary_counter.fetch_add(1));
    safe_append(buffer, size, &at, ".tmp");
}

void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
    const int saved_errno = errno;
    if (!terminate_recorded && hook().crash_path[0] != '\0') {
        ::mkdir(hook().folder, 0700);
        char temporary[kPathLimit + 64];
        temporary_path(temporary, sizeof temporary);
        const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char name[17] = {};
            if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0') {
                name[0] = '?';
                name[1] = '\0';
            }
            char line[256];
            std::size_t at = 0;
            line[0] = '\0';
            safe_append(line, sizeof line, &at, "panic in thread ");
            safe_append(line, sizeof line, &at, name);
            safe_append(line, sizeof line, &at, ": fatal signal ");
            safe_append(line, sizeof line, &at, signal_name(signal_number));
            if (signal_number == SIGSEGV || signal_number == SIGBUS) {
                safe_append(line, sizeof line, &at, " at address ");
                safe_append_hex(line, sizeof line, &at,
                                reinterpret_cast<unsigned long>(info->si_addr));
            }
            safe_append(line, sizeof line, &at, "\n");
            safe_write(fd, line);
            void* frames[kMaxFrames];
            const int count = ::backtrace(frames, kMaxFrames);
            ::backtrace_symbols_fd(frames, count, fd);
            // The text is held to its limit whatever the stack's length.
            if (::lseek(fd, 0, SEEK_END) > static_cast<off_t>(kCrashTextLimit)) {
                ::ftruncate(fd, static_cast<off_t>(kCrashTextLimit));
            }
            ::close(fd);
            ::rename(temporary, hook().crash_path);
        }
    }
    // Hand the signal to the handler that was there before (the default ends the process).
    ::sigaction(signal_number, &hook().previous[signal_number], nullptr);
    errno = saved_errno;
    ::raise(signal_number);
}

void on_terminate() {
    std::string description = "terminate called without an active exception";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            description = std::string("uncaught exception: ") + error.what();
        } catch (...) {
            description = "uncaught exception of an unknown type";
        }
    }
    try {
        write_crash_file(hook().folder, crash_text(thread_name(), description, current_stack()));
    } catch (...) {
        // The hook must not fail itself; the previous handler still runs.
    }
    terminate_recorded = true;
    if (hook().previous_terminate != nullptr) {
        hook().previous_terminate();
    }
    std::abort();
}

void copy_path(char* target, const std::string& text) {
    const std::size_t size = std::min(text.size(), kPathLimit - 1);
    std::memcpy(target, text.data(), size);
    target[size] = '\0';
}

}  // namespace

std::string crash_text(const std::string& thread_name, const std::string& description,
                       const std::string& stack) {
    return "panic in thread " + (thread_name.empty() ? std::string("?") : thread_name) + ": " +
           description + "\n" + stack;
}

std::string current_stack() {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += "  " + std::to_string(i) + ": " + (symbols != nullptr ? symbols[i] : "?") + "\n";
    }
    std::free(symbols);
    return out;
}

void write_crash_file(const std::filesystem::path& folder, const std::string& text) {
    std::error_code ignored;
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ignored);
    }
    const auto target = folder / "crash.txt";
    const auto temporary =
        folder / ("crash.txt." + std::to_string(::getpid()) + "." +
                  std::to_string(hook().temporary_counter.fetch_add(1)) + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            return;
        }
        out.write(text.data(),
                  static_cast<std::streamsize>(std::min(text.size(), kCrashTextLimit)));
        if (!out.flush()) {
            out.close();
            std::filesystem::remove(temporary, ignored);
            return;
        }
    }
    std::filesystem::rename(temporary, target, ignored);
    if (ignored) {
        std::filesystem::remove(temporary, ignored);
    }
}

void record_thread_crash(const std::filesystem::path& folder, const std::string& description) {
    write_crash_file(folder, crash_text(thread_name(), description, current_stack()));
}

std::optional<PendingCrashReport> take_pending_crash(const std::filesystem::path& folder) {
    std::optional<std::string> text;
    {
        std::ifstream in(folder / "crash.txt", std::ios::binary);
        if (in) {
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            if (!in.bad()) {
                text = utf8_lossy(bytes);
            }
        }
    }
    std::error_code ignored;
    const bool marker = std::filesystem::exists(folder / kCastingMarkerName, ignored);
    std::filesystem::remove(folder / "crash.txt", ignored);
    std::filesystem::remove(folder / kCastingMarkerName, ignored);
    if (text) {
        return PendingCrashReport{*text, "panic"};
    }
    if (marker) {
        return PendingCrashReport{kUnfinishedCastText, "unfinished"};
    }
    return std::nullopt;
}

void install_crash_hook(const std::filesystem::path& folder) {
    HookState& state = hook();
    copy_path(state.folder, folder.empty() ? std::string(".") : folder.string());
    copy_path(state.crash_path, (folder / "crash.txt").string());
    // backtrace() loads its unwinder on first use; do that now, never inside a signal handler.
    void* frames[4];
    ::backtrace(frames, 4);

    static char alternate_stack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kFatalSignals) {
        ::sigaction(signal_number, &action, &state.previous[signal_number]);
    }
    state.previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace tovimar::app::services
