/*
 * Wires the services into the application: it takes the previous run's crash and installs crash
 * recording, registers the page's service commands on the router, and fills the hooks and starts
 * the usage uploader at start, then stops them. Commands run either as router tasks
 * (install_update, diagnostics_view, the reports) or on the main thread (open_release, open_logs,
 * the crash state, update_failure). Each turns a Result into a JSON answer: the text or null on
 * success, the error text as a command error. One file-wide uploader sits behind its mutex;
 * start_services sets it and stop_services takes it out. start_services reads the settings once,
 * so it must come after they are loaded.
 */
#include "app/services/service_setup.hpp"

#include <memory>
#include <mutex>

#include "app/core/open_external.hpp"
#include "app/deployment/deployment.hpp"
#include "app/services/crash_record.hpp"
#include "app/services/program_run.hpp"
#include "app/services/release_pages.hpp"
#include "app/services/service_bodies.hpp"
#include "app/services/update_failure.hpp"
#include "app/services/usage_store.hpp"
#include "app/services/usage_upload.hpp"
#include "core/sender/engine_thread.hpp"

namespace tovimar::app {

namespace {

// Guards only the pointer: stop_services destroys the uploader outside this lock.
std::mutex uploader_mutex;
std::unique_ptr<services::UsageUploader> uploader;

// A success becomes a JSON string, and a failure becomes the command's error carrying the same
// text.
CommandAnswer text_answer(Result<std::string, std::string> result) {
    if (!result) {
        return command_error(result.error());
    }
    return Json(result.value());
}

CommandAnswer null_answer(Result<void, std::string> result) {
    if (!result) {
        return command_error(result.error());
    }
    return Json(nullptr);
}

}  // namespace

std::optional<PendingCrashReport> take_crash_and_install_hook(
    const std::filesystem::path& app_data) {
    auto pending = services::take_pending_crash(app_data);
    services::install_crash_hook(app_data);
    // The recorder captures app_data by value, so it does not depend on the caller's path object;
    // threads run through run_guarded write their crash text through it.
    set_engine_crash_recorder(
        [app_data](const std::string& text) { services::record_thread_crash(app_data, text); });
    return pending;
}

void register_service_commands(CommandRouter& router, const AppHandle& app) {
    // A missing or non-text version answers the argument error's own text, and no install is
    // attempted.
    router.add_task("install_update", [app](const CommandArgs& args) -> CommandAnswer {
        auto version = args.text("version");
        if (!version) {
            return command_error(version.error());
        }
        return text_answer(services::install_update(*app, *version));
    });
    router.add_task("diagnostics_view",
                    [app](const CommandArgs&) { return services::diagnostics_view(*app); });
    router.add_task("upload_report", [app](const CommandArgs&) {
        return text_answer(services::send_problem_report(*app, "manual", std::nullopt));
    });
    // Needs no application handle: the url is checked against deployment()'s pages before
    // shell_open is given it.
    router.add_main("open_release", [](const CommandArgs& args) -> CommandAnswer {
        auto url = args.text("url");
        if (!url) {
            return command_error(url.error());
        }
        return null_answer(services::open_release(deployment(), *url, shell_open));
    });
    router.add_main("open_logs", [app](const CommandArgs&) -> CommandAnswer {
        // When the logs folder could not be found, its lookup error is the command's answer.
        if (!app->folders.logs) {
            return command_error(app->folders.logs.error());
        }
        return null_answer(services::open_logs(*app->folders.logs, shell_open));
    });
    router.add_main("crash_pending", [app](const CommandArgs&) -> CommandAnswer {
        // Taken under the mutex because the start-up send runs in the background and can clear the
        // report meanwhile.
        std::lock_guard lock(app->pending_crash.mutex);
        if (!app->pending_crash.report) {
            return Json(nullptr);
        }
        return Json(app->pending_crash.report->kind);
    });
    router.add_task("send_crash_report", [app](const CommandArgs&) {
        return text_answer(services::send_crash_report(*app));
    });
    router.add_main("dismiss_crash", [app](const CommandArgs&) -> CommandAnswer {
        std::lock_guard lock(app->pending_crash.mutex);
        app->pending_crash.report.reset();
        return Json(nullptr);
    });
    router.add_main("update_failure", [app](const CommandArgs&) -> CommandAnswer {
        // With no local folder, no failure can have been recorded, so the answer is null rather
        // than an error; take_update_failure reads the reason and removes it.
        if (!app->folders.local) {
            return Json(nullptr);
        }
        const auto reason = services::take_update_failure(*app->folders.local / "update");
        return reason ? Json(*reason) : Json(nullptr);
    });
}

void start_services(const AppHandle& app, const ServiceTimings& timings) {
    // The hooks hold a weak handle: the application owns its hooks, not the other way round.
    std::weak_ptr<AppContext> weak = app;
    // Each hook locks the weak handle per call and does nothing once the application is gone.
    app->services.count_usage = [weak](const std::string& word) {
        if (auto strong = weak.lock()) {
            services::count_usage(*strong, word);
        }
    };
    app->services.usage_stats_changed = [weak](bool was_on, bool now_on) {
        if (auto strong = weak.lock()) {
            services::usage_stats_changed(strong, was_on, now_on);
        }
    };
    app->services.maybe_report_failure = [weak](const std::string& kind,
                                                const std::string& message) {
        if (auto strong = weak.lock()) {
            services::maybe_report_failure(strong, kind, message);
        }
    };

    // One copy is used for both the usage id and the crash send, so a later change to either
    // switch does not alter this start.
    const Settings settings = app->settings.copy();
    if (settings.usage_stats && app->folders.app_data) {
        services::ensure_usage_id(*app->folders.app_data);
    }
    {
        std::lock_guard lock(uploader_mutex);
        // The pass captures the handle by value, which keeps the application alive as long as this
        // uploader exists.
        uploader = std::make_unique<services::UsageUploader>(
            [app](const StopSignal& stop) { services::upload_usage_pass(*app, stop); },
            timings.first_usage_pass, timings.usage_period);
    }
    // Only the flag is read under the lock, so the lock is released before the background send
    // starts.
    bool pending = false;
    {
        std::lock_guard lock(app->pending_crash.mutex);
        pending = app->pending_crash.report.has_value();
    }
    if (pending && settings.error_reports) {
        services::send_pending_crash_at_start(app);
    }
}

void stop_services() {
    // The uploader is moved out under the lock and destroyed outside it, so joining its thread
    // never holds uploader_mutex; the detached-child reaping is stopped after that.
    std::unique_ptr<services::UsageUploader> stopping;
    {
        std::lock_guard lock(uploader_mutex);
        stopping = std::move(uploader);
    }
    stopping.reset();
    services::stop_reaping_detached();
}

}  // namespace tovimar::app
