#include "app/services/crash_record.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app/core/cast_marker.hpp"
#include "app/services/signal_safe_text.hpp"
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
    // Set where the previous action is a handler of another library (the web engine's, which uses
    // faults in its own generated code on purpose): it is offered each fault first.
    bool offer_first[32] = {};
    std::terminate_handler previous_terminate = nullptr;
    std::atomic<unsigned> temporary_counter{0};
};

HookState& hook() {
    static HookState state;
    return state;
}

// Set once this thread has written its crash text: the terminate handler's abort(), or the
// fault handler reached a second time for the same fault, must not write over it.
thread_local bool crash_recorded = false;
// Set while this thread offers a fault to the handler that was there before ours.
thread_local bool offering = false;

std::string thread_name() {
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0') {
        return "?";
    }
    return name;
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

bool our_handler_installed(int signal_number);

// Writes crash.txt for a fatal signal. The first line is put in place (the temporary file renamed
// to crash.txt) before the stack is walked: walking a corrupt stack can fault again, and the
// process then ends at once, but what was written already stays.
void record_fatal_signal(int signal_number, const siginfo_t* info) {
    if (crash_recorded || hook().crash_path[0] == '\0') {
        return;
    }
    crash_recorded = true;
    ::mkdir(hook().folder, 0700);
    char temporary[kPathLimit + 64];
    temporary_path(temporary, sizeof temporary);
    const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0') {
        name[0] = '?';
        name[1] = '\0';
    }
    char line[512];
    std::size_t at = 0;
    line[0] = '\0';
    safe_append(line, sizeof line, &at, "panic in thread ");
    safe_append(line, sizeof line, &at, name);
    safe_append(line, sizeof line, &at, ": ");
    describe_signal(line, sizeof line, &at, signal_number, info);
    safe_append(line, sizeof line, &at, "\n");
    safe_write(fd, line);
    if (::rename(temporary, hook().crash_path) != 0) {
        ::close(fd);
        ::unlink(temporary);
        return;
    }
    // The file is crash.txt now; the stack goes on after the first line.
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
    // The text is held to its limit whatever the stack's length.
    if (::lseek(fd, 0, SEEK_END) > static_cast<off_t>(kCrashTextLimit)) {
        ::ftruncate(fd, static_cast<off_t>(kCrashTextLimit));
    }
    ::close(fd);
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    HookState& state = hook();
    const bool offered = state.offer_first[signal_number] && !offering;
    if (offered) {
        // The handler that was there before ours decides first: a fault of its own it resolves
        // and returns (the thread goes on where that handler left it); any other it gives up on
        // by putting the default action back, or by calling the action it found (ours again).
        offering = true;
        const struct sigaction& before = state.previous[signal_number];
        if ((before.sa_flags & SA_SIGINFO) != 0) {
            before.sa_sigaction(signal_number, info, context);
        } else {
            before.sa_handler(signal_number);
        }
        offering = false;
        if (!crash_recorded && our_handler_installed(signal_number)) {
            errno = saved_errno;
            return;
        }
    }
    record_fatal_signal(signal_number, info);
    // End the process as the handler that was there before would have: the default action when
    // it was the default or has had its say already.
    struct sigaction fallback = state.previous[signal_number];
    if (state.offer_first[signal_number]) {
        fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
    }
    ::sigaction(signal_number, &fallback, nullptr);
    errno = saved_errno;
    ::raise(signal_number);
}

bool our_handler_installed(int signal_number) {
    struct sigaction current {};
    return ::sigaction(signal_number, nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_fatal_signal;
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
    crash_recorded = true;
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

namespace {

// Reads a whole file as the crash text (invalid UTF-8 replaced); nothing when it cannot be read.
std::optional<std::string> read_crash_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return utf8_lossy(bytes);
}

// The temporary files of crash writers that never got to put theirs in place
// (crash.txt.<pid>.<n>.tmp), newest first.
std::vector<std::filesystem::path> crash_temporaries(const std::filesystem::path& folder) {
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> found;
    std::error_code error;
    const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
    for (std::filesystem::directory_iterator it(where, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("crash.txt.") && name.ends_with(".tmp")) {
            std::error_code ignored;
            found.emplace_back(std::filesystem::last_write_time(it->path(), ignored), it->path());
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
    std::vector<std::filesystem::path> paths;
    for (auto& entry : found) {
        paths.push_back(std::move(entry.second));
    }
    return paths;
}

}  // namespace

std::optional<PendingCrashReport> take_pending_crash(const std::filesystem::path& folder) {
    std::optional<std::string> text = read_crash_text(folder / "crash.txt");
    // A writer that was stopped before it could put its file in place (the process killed in
    // that moment) leaves its temporary file: what it holds is still the crash's text.
    const auto temporaries = crash_temporaries(folder);
    for (const auto& temporary : temporaries) {
        if (text) {
            break;
        }
        if (auto held = read_crash_text(temporary); held && !held->empty()) {
            text = std::move(held);
        }
    }
    std::error_code ignored;
    const bool marker = std::filesystem::exists(folder / kCastingMarkerName, ignored);
    std::filesystem::remove(folder / "crash.txt", ignored);
    for (const auto& temporary : temporaries) {
        std::filesystem::remove(temporary, ignored);
    }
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

    for (int signal_number : kFatalSignals) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) != 0) {
            continue;
        }
        if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_fatal_signal) {
            continue;  // ours already
        }
        const bool foreign = (current.sa_flags & SA_SIGINFO) != 0
                                 ? current.sa_sigaction != nullptr
                                 : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        // On the thread's signal stack: a thread that overflowed its own stack is recorded too.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // What the handler before ours keeps blocked while it runs stays blocked while it runs
        // inside ours.
        if (foreign) {
            action.sa_mask = current.sa_mask;
        } else {
            sigemptyset(&action.sa_mask);
        }
        state.previous[signal_number] = current;
        state.offer_first[signal_number] = foreign;
        ::sigaction(signal_number, &action, nullptr);
    }
    state.previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace tovimar::app::services
