// tovimar-desktop: the program a person starts.
//
//   tovimar-desktop [--minimized] [--automation] [--update-sign-fd N]
//   tovimar-desktop --version
//
// --version prints "Tovimar Desktop" and the version and ends with 0, touching nothing else (no
// display, no instance guard, no log, no settings): the updater asks an unpacked new version this
// before it puts it in place, to see that it starts at all.
// --minimized starts without showing the window (the start-at-login entry uses it); --automation
// lets WebKitWebDriver drive the page (tests); --update-sign-fd is the updater's: the program tells
// it there once its start-up is done, so the updater can keep the new version; a program the
// updater started that finds another copy running hands over but gives no sign.
// A start made while an update is being installed waits for it first (update_turn.hpp), and one
// made while the program quits waits for its end, or while it is too busy to answer asks it again
// (single_instance.hpp); each wait shows a small window that says what it waits for, and a start
// that gives up shows why in a dialog.
// Exit status: 0 after quitting or closing the window, also for a start that handed over to the
// program already running; 101 when the program cannot start (no display, a broken build, another
// copy that does not answer or stays busy, an update that does not end, a copy found running by the
// program the updater started).
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_folders.hpp"
#include "app/core/app_log.hpp"
#include "app/core/interface_language.hpp"
#include "app/deployment/deployment.hpp"
#include "app/shell/desktop_app.hpp"
#include "app/shell/page_assets.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/start_wait.hpp"
#include "app/shell/start_wait_window.hpp"
#include "app/shell/update_lock.hpp"
#include "app/shell/update_turn.hpp"
#include "core/common/signal_stack.hpp"
#ifdef TOVIMAR_TEST_COMMANDS
#include "app/shell/test_commands.hpp"
#endif

#if defined(TOVIMAR_HAVE_SERVICES)
#include "app/services/start_sign.hpp"
#include "app/services/update_install.hpp"
#include "app/services/update_swap.hpp"
#endif

namespace {

constexpr int kFailedStart = 101;
// The stack of the thread that checks the program's own page.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

bool has_switch(int argc, char** argv, std::string_view name) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == name) {
            return true;
        }
    }
    return false;
}

// Checks, on a thread of its own with a large stack, that the page built into the program can be
// read back: a broken build is reported at once instead of as an empty window.
bool page_context_ok() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread;
    static bool ok;
    ok = false;
    const int created = pthread_create(
        &thread, &attributes,
        [](void*) -> void* {
            const tovimar::ThreadSignalStack signal_stack;
            ok = tovimar::app::shell::find_page_asset("/index.html") &&
                 tovimar::app::shell::find_page_asset("/app.js") &&
                 tovimar::app::shell::find_page_asset("/style.css");
            return nullptr;
        },
        nullptr);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return false;
    }
    pthread_join(thread, nullptr);
    if (!ok) {
        std::fprintf(stderr,
                     "creating the generated application context failed: the page "
                     "built into the program cannot be read\n");
    }
    return ok;
}

// The web engine, the cast and the clients of the instance socket all want descriptors: the soft
// limit goes up to what the system allows this process.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void log_line(const std::string& message) {
    tovimar::app::AppLog(tovimar::app::resolve_app_folders().logs).line(message);
}

// The language of the start's own windows, from the settings.
tovimar::app::TrayLanguage start_windows_language() {
    const auto folders = tovimar::app::resolve_app_folders();
    return folders.app_data ? tovimar::app::shell::start_language(*folders.app_data)
                            : tovimar::app::tray_language("auto");
}

// The updater's sign, given once the program runs; -1 when the updater did not start it.
int update_sign = -1;

// The start-up got far enough: tell the updater that started this program, or, on a start of
// the user's own, remove what an interrupted update left beside the installation (never while an
// update is being installed: its old folder is what a failed update goes back to).
void started_well() {
#if defined(TOVIMAR_HAVE_SERVICES)
    using namespace tovimar::app::services;
    if (update_sign >= 0) {
        give_start_sign(update_sign);
        return;
    }
    using namespace tovimar::app::shell;
    const auto no_update = take_update_lock(instance_folder(), UpdateLockUse::start, {});
    if (!no_update || !no_update->held()) {
        return;
    }
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (const auto installation = per_user_installation(); installation && !error) {
        for (const auto& removed : remove_update_leftovers(program, *installation)) {
            log_line("start: removed " + removed.string() + ", left by an interrupted update");
        }
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tovimar::app::shell;
    if (has_switch(argc, argv, "--version")) {
        const auto version = tovimar::app::app_version();
        std::printf("%.*s %.*s\n", static_cast<int>(tovimar::app::product_name.size()),
                    tovimar::app::product_name.data(), static_cast<int>(version.size()),
                    version.data());
        return 0;
    }
    raise_descriptor_limit();
#if defined(TOVIMAR_HAVE_SERVICES)
    // First of all, so that no child started during the start-up inherits the descriptor.
    update_sign = tovimar::app::services::take_start_sign(argc, argv);
#endif
    // The arguments as they were given, for a start that hands over to the installed program
    // (GTK takes its own out of argv).
    const std::vector<std::string> arguments(argv, argv + argc);
    std::vector<char*> exec_arguments;
    for (const std::string& argument : arguments) {
        exec_arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    exec_arguments.push_back(nullptr);
    const bool minimized = has_switch(argc, argv, "--minimized");
    const bool automation = has_switch(argc, argv, "--automation");

    g_set_prgname("tovimar-desktop");
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr,
                     "the Tovimar Desktop window failed to start: GTK could not open a "
                     "display\n");
        return kFailedStart;
    }
    const auto language = start_windows_language();

    // A start waits while an update is being installed, and holds the update lock until its
    // instance is decided (the program the updater started is the one it waits for); then it
    // takes the instance, hands over to the program that runs, or waits for one that is quitting.
    // One program per user: decided before anything touches the application's files. Each wait
    // shows a window meanwhile.
    std::string failure;
    std::optional<InstanceClaim> claim;
    run_showing_wait(language, [&](const StartWaitNotice& notice) {
        UpdateLock update_turn;
        if (update_sign < 0) {
            auto turn =
                wait_for_update_turn(exec_arguments.data(), [&] { notice(StartWait::update); });
            if (!turn) {
                failure = turn.error();
                return;
            }
            update_turn = std::move(*turn);
        }
        bool waited = false;
        const auto seconds = std::to_string(kInstanceEndingWait.count());
        auto claimed = try_become_first(
            instance_folder(), std::chrono::seconds(5), kInstanceEndingWait,
            [&](InstanceWait wait) {
                if (wait == InstanceWait::busy) {
                    log_line("start: Tovimar Desktop is busy; asking it again (at most " + seconds +
                             " s)");
                    notice(StartWait::busy);
                    return;
                }
                waited = true;
                log_line(
                    "start: Tovimar Desktop is still closing; waiting for it to end (at most " +
                    seconds + " s)");
                notice(StartWait::closing);
            });
        update_turn.release();
        if (!claimed) {
            failure = claimed.error();
            log_line(failure == kInstanceStillClosingText
                         ? "start: Tovimar Desktop did not end within " + seconds +
                               " s; the program was not started"
                         : "start: " + failure + "; the program was not started");
            return;
        }
        if (waited) {
            log_line("start: the program that was closing has ended; starting afresh");
        }
        claim = std::move(*claimed);
    });
    if (!claim) {
        std::fprintf(stderr, "the Tovimar Desktop window failed to start: %s\n", failure.c_str());
        show_start_failure(failure, language);
        return kFailedStart;
    }
    if (claim->handed_over) {
        // The copy that runs answered; only the first copy cleans up. A program the updater
        // started has not shown that its own start-up works: no sign, and the updater puts the
        // old version back.
        if (update_sign >= 0) {
            std::fprintf(stderr,
                         "the Tovimar Desktop window failed to start: another copy of the program "
                         "runs\n");
            return kFailedStart;
        }
        return 0;
    }

    if (!page_context_ok()) {
        return kFailedStart;
    }

    DesktopOptions options;
    options.minimized = minimized;
    options.automation = automation;
#ifdef TOVIMAR_TEST_COMMANDS
    options.extra_commands = register_test_commands;
#endif
    DesktopApp app(options, std::move(claim->listener));
    // After the setup, which runs first in the main loop at a higher priority.
    g_idle_add(
        [](gpointer) -> gboolean {
            started_well();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    return app.run();
}
