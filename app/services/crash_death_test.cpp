// What a crash leaves behind: each test's statement runs in a forked child that dies, and the
// test reads what the child wrote. (Sanitizers handle these signals themselves: not run there.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include "app/core/command_router.hpp"
#include "app/services/crash_record.hpp"
#include "app/services/services_test_support.hpp"
#include "core/common/signal_stack.hpp"
#include "core/common/stack_exhaustion.hpp"
#include "core/sender/engine_thread.hpp"

namespace tovimar::app::services {
namespace {

using testing::read_file;

class CrashDeathTest : public ::testing::Test {
  protected:
    // The child is a fork of this process, so it writes where this test then looks.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    testing::TempFolder folder;
};

TEST_F(CrashDeathTest, AFatalSignalWritesCrashTxtAndStillEndsTheProcess) {
    EXPECT_EXIT(
        {
            install_crash_hook(folder.path() / "data");
            std::thread([] {
                pthread_setname_np(pthread_self(), "faulty");
                volatile int* nowhere = nullptr;
                *nowhere = 1;
            }).join();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::string text = read_file(folder.path() / "data" / "crash.txt");
    EXPECT_TRUE(
        text.starts_with("panic in thread faulty: fatal signal SIGSEGV (invalid memory "
                         "access) at address 0x0\n"))
        << text;
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 2);  // a stack follows
    EXPECT_EQ(testing::names_in(folder.path() / "data"), std::vector<std::string>{"crash.txt"});
}

// A thread that overflows its own stack cannot run a handler there: the handler runs on the signal
// stack that each of our threads holds, and the crash is still written down.
TEST_F(CrashDeathTest, AStackOverflowOnAThreadOfOursWritesCrashTxt) {
    struct Case {
        const char* what;
        const char* thread_prefix;  // the crash text starts "panic in thread " and this
        std::function<void()> overflow;
    };
    const Case cases[] = {
        {"an engine thread", "tovimar-deep: ",
         [] { spawn_engine_thread("tovimar-deep", [] { (void)exhaust_stack(0); }).join(); }},
        {"a command on the worker pool", "",
         [] {
             app::CommandRouter router(1);
             router.add_task("deep", [](const app::CommandArgs&) -> app::CommandAnswer {
                 return app::Json(exhaust_stack(0));
             });
             router.invoke("deep", app::Json::object(), [](app::CommandAnswer) {});
             router.wait_idle();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder.path() / "data");
        EXPECT_EXIT(
            {
                install_crash_hook(folder.path() / "data");
                c.overflow();
            },
            ::testing::KilledBySignal(SIGSEGV), "");
        const std::string text = read_file(folder.path() / "data" / "crash.txt");
        EXPECT_TRUE(text.starts_with(std::string("panic in thread ") + c.thread_prefix)) << text;
        EXPECT_NE(text.find(": fatal signal SIGSEGV (invalid memory access) at address 0x"),
                  std::string::npos)
            << text;
        EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 2);  // a stack follows
    }
}

TEST_F(CrashDeathTest, AnEscapedExceptionIsRecordedOnceWithItsMessage) {
    EXPECT_EXIT(
        {
            install_crash_hook(folder.path());
            std::thread([] {
                pthread_setname_np(pthread_self(), "worker");
                throw std::runtime_error("the queue was empty");
            }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    const std::string text = read_file(folder.path() / "crash.txt");
    // The abort that follows the terminate handler does not replace its text.
    EXPECT_TRUE(
        text.starts_with("panic in thread worker: uncaught exception: the queue was empty\n"))
        << text;
}

TEST_F(CrashDeathTest, AnAbortIsRecorded) {
    EXPECT_EXIT(
        {
            install_crash_hook(folder.path());
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_NE(read_file(folder.path() / "crash.txt").find(": fatal signal SIGABRT (aborted)\n"),
              std::string::npos);
}

// --- A signal another program sent ---

// Another process sends the signal to this one and then waits until this one has gone (so its
// name can still be read): by kill, by sigqueue, or to one thread by tgkill.
void be_signalled_by_another_process(int how) {
    const pid_t target = ::getpid();
    const pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
    int gone[2];
    if (::pipe(gone) != 0) {
        std::abort();
    }
    if (::fork() == 0) {
        ::close(gone[1]);
        ::prctl(PR_SET_NAME, "sender-of-segv");
        if (how == 0) {
            ::kill(target, SIGSEGV);
        } else if (how == 1) {
            sigval value{};
            ::sigqueue(target, SIGSEGV, value);
        } else {
            ::syscall(SYS_tgkill, target, thread, SIGSEGV);
        }
        char byte;
        (void)::read(gone[0], &byte, 1);  // returns once the target has ended
        ::_exit(0);
    }
    ::close(gone[0]);
    for (;;) {
        ::pause();
    }
}

TEST_F(CrashDeathTest, ASignalSentByAnotherProgramNamesTheSender) {
    const std::string user = std::to_string(::getuid());
    struct Case {
        const char* what;
        std::function<void()> send;
        std::string expected;  // a pattern for the first line after "panic in thread <name>: "
    };
    const Case cases[] = {
        {"kill", [] { be_signalled_by_another_process(0); },
         "fatal signal SIGSEGV sent by process [0-9]+ \\(sender-of-segv\\) of user " + user},
        {"sigqueue", [] { be_signalled_by_another_process(1); },
         "fatal signal SIGSEGV sent by process [0-9]+ \\(sender-of-segv\\) of user " + user},
        {"tgkill", [] { be_signalled_by_another_process(2); },
         "fatal signal SIGSEGV sent by process [0-9]+ \\(sender-of-segv\\) of user " + user},
        {"raised by the program", [] { ::raise(SIGSEGV); },
         "fatal signal SIGSEGV raised by the program itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder.path() / "data");
        EXPECT_EXIT(
            {
                install_crash_hook(folder.path() / "data");
                c.send();
            },
            ::testing::KilledBySignal(SIGSEGV), "");
        const std::string text = read_file(folder.path() / "data" / "crash.txt");
        const std::string first_line = text.substr(0, text.find('\n'));
        EXPECT_TRUE(
            std::regex_match(first_line, std::regex("panic in thread [^:]+: " + c.expected)))
            << first_line;
        EXPECT_EQ(first_line.find("invalid memory access"), std::string::npos);
    }
}

// --- A second fault while the stack is walked ---

#if defined(__x86_64__)
// Faults with its frame pointer pointing at nothing: the unwinder that walks the stack after the
// fault reads the caller's address through it and faults again, inside the crash handler.
extern "C" void fault_with_a_broken_frame();
asm(R"(
    .text
    .globl fault_with_a_broken_frame
    .type fault_with_a_broken_frame, @function
fault_with_a_broken_frame:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq $0x1000, %rbp
    movl $1, 0
    .cfi_endproc
    .size fault_with_a_broken_frame, .-fault_with_a_broken_frame
)");

TEST_F(CrashDeathTest, ASecondFaultWhileTheStackIsWalkedKeepsWhatWasWritten) {
    EXPECT_EXIT(
        {
            install_crash_hook(folder.path());
            std::thread([] {
                pthread_setname_np(pthread_self(), "corrupt");
                fault_with_a_broken_frame();
            }).join();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::string text = read_file(folder.path() / "crash.txt");
    EXPECT_TRUE(text.starts_with(
        "panic in thread corrupt: fatal signal SIGSEGV (invalid memory access) at address 0x0\n"))
        << text;
    // No temporary file is left behind; the next start finds the text where it looks.
    EXPECT_EQ(testing::names_in(folder.path()), std::vector<std::string>{"crash.txt"});
    const auto pending = take_pending_crash(folder.path());
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->text, text);
}
#endif

// --- A library's own fault handler, there before ours ---

// Stands in for the web engine's handler: it owns the faults in one guarded page (it opens the page
// and the faulting write goes on), and gives up on every other fault the way the engine does:
// by putting the default action back and returning, or by calling the action it found when it was
// installed.
struct ForeignHandler {
    static inline char* guarded = nullptr;
    static inline bool hands_back = false;
    static inline struct sigaction found {};
    static inline int resolved = 0;

    static void handle(int signal_number, siginfo_t* info, void* context) {
        char* address = static_cast<char*>(info->si_addr);
        if (info->si_code > 0 && address >= guarded && address < guarded + 4096) {
            ::mprotect(guarded, 4096, PROT_READ | PROT_WRITE);
            ++resolved;
            return;
        }
        if (hands_back && (found.sa_flags & SA_SIGINFO) != 0 && found.sa_sigaction != nullptr) {
            found.sa_sigaction(signal_number, info, context);
            return;
        }
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(signal_number, &fallback, nullptr);
    }
    // Installs it for SIGSEGV and SIGBUS as the engine does: no signal stack, everything blocked.
    static void install(bool give_back) {
        guarded = static_cast<char*>(
            ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        hands_back = give_back;
        struct sigaction action {};
        action.sa_sigaction = handle;
        action.sa_flags = SA_SIGINFO;
        sigfillset(&action.sa_mask);
        ::sigaction(SIGSEGV, &action, &found);
        ::sigaction(SIGBUS, &action, nullptr);
    }
    // A write into the guarded page: the handler resolves it and the write goes on.
    static void own_fault() {
        volatile char* page = guarded;
        page[16] = 42;
        if (page[16] != 42 || resolved != 1) {
            std::abort();
        }
    }
};

TEST_F(CrashDeathTest, AnEarlierHandlerStillResolvesItsOwnFaultsAndOthersAreRecorded) {
    const auto overflow = [] {
        spawn_engine_thread("tovimar-deep", [] { (void)exhaust_stack(0); }).join();
    };
    const auto null_write = [] {
        std::thread([] {
            pthread_setname_np(pthread_self(), "faulty");
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        }).join();
    };
    struct Case {
        const char* what;
        // Installs the hook and the library's handler in the order the case needs.
        std::function<void()> install;
        std::function<void()> fault;
        const char* crash_prefix;  // nullptr: the program goes on and nothing is recorded
    };
    const auto data = folder.path() / "data";
    const auto library_first = [data] {
        ForeignHandler::install(false);
        install_crash_hook(data);
    };
    // The library came after ours and hands what is not its own back to ours; the hook is put in
    // front of it again.
    const auto library_after = [data] {
        install_crash_hook(data);
        ForeignHandler::install(true);
        install_crash_hook(data);
    };
    const Case cases[] = {
        {"its own fault", library_first, [] { ForeignHandler::own_fault(); }, nullptr},
        {"its own fault, library after ours", library_after, [] { ForeignHandler::own_fault(); },
         nullptr},
        {"a null write", library_first, null_write,
         "panic in thread faulty: fatal signal SIGSEGV (invalid memory access) at address 0x0\n"},
        {"a null write, library after ours", library_after, null_write,
         "panic in thread faulty: fatal signal SIGSEGV (invalid memory access) at address 0x0\n"},
        {"a stack overflow", library_first, overflow,
         "panic in thread tovimar-deep: fatal signal SIGSEGV (invalid memory access)"},
        {"a stack overflow, library after ours", library_after, overflow,
         "panic in thread tovimar-deep: fatal signal SIGSEGV (invalid memory access)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(data);
        if (c.crash_prefix == nullptr) {
            EXPECT_EXIT(
                {
                    c.install();
                    c.fault();
                    c.fault();  // the page is open now: no fault at all
                    std::_Exit(7);
                },
                ::testing::ExitedWithCode(7), "");
            EXPECT_FALSE(std::filesystem::exists(data / "crash.txt"));
        } else {
            EXPECT_EXIT(
                {
                    c.install();
                    c.fault();
                },
                ::testing::KilledBySignal(SIGSEGV), "");
            const std::string text = read_file(data / "crash.txt");
            EXPECT_TRUE(text.starts_with(c.crash_prefix)) << text;
            EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 2);  // a stack follows
        }
    }
}

}  // namespace
}  // namespace tovimar::app::services
