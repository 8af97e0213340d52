/*
 * Ties the service routines to the running application. Each entry point reads the AppContext's
 * folders, settings and closing signal, packs them into an inputs struct and calls the routine
 * that does the work. A folder that cannot be resolved comes back as that folder's error, or makes
 * a usage call do nothing. One ServicesState for the whole process holds the web engine version,
 * the id of the last crash report sent, the lock that lets only one crash upload run, and the
 * failure-report gate. Background work is started on app->background with the AppHandle captured
 * by value.
 */
#include "app/services/service_bodies.hpp"

#include <mutex>

#include "app/core/desktop_commands.hpp"
#include "app/core/interface_language.hpp"
#include "app/deployment/deployment.hpp"
#include "app/services/crash_record.hpp"
#include "app/services/failure_report.hpp"
#include "app/services/problem_report.hpp"
#include "app/services/redaction.hpp"
#include "app/services/service_setup.hpp"
#include "app/services/text.hpp"
#include "app/services/update_install.hpp"
#include "app/services/usage_store.hpp"
#include "app/services/usage_upload.hpp"
#include "core/capture/source_lists.hpp"
#include "core/link/known_receivers.hpp"

namespace tovimar::app::services {

namespace {

// What the services keep for the life of the process.
struct ServicesState {
    // The version and the sent id are read and written both from callers and from background tasks
    // such as the start-up crash send.
    std::mutex mutex;  // guards the two texts below
    std::string web_engine_version;
    // Stays set after the pending report is cleared, so a later send_crash_report that finds
    // nothing pending still returns this id.
    std::optional<std::string> sent_crash_id;  // the pending crash report's id, once sent
    // Held for the whole of send_crash_report, upload included, so the start-up task and a user
    // request cannot both send the same pending report.
    std::mutex crash_send;                     // one crash report upload at a time
    FailureReportGate failure_gate;
};

// A function-local static is built on the first call, thread-safely since C++11, and lasts until
// the process ends.
ServicesState& state() {
    static ServicesState services;
    return services;
}

// Captures app by reference, so the returned callback must not outlive the context.
LogLine log_to(AppContext& app) {
    return [&app](const std::string& line) { log_line(app, line); };
}

}  // namespace

// Never fails. Without an app data folder, paired_receivers is simply not filled in, and the
// engine version is copied under the lock because another thread may set it.
std::vector<DiagnosticsRow> diagnostics_info(AppContext& app) {
    const Settings settings = app.settings.copy();
    DiagnosticsFacts facts;
    if (app.folders.app_data) {
        facts.paired_receivers =
            list_known_receivers(load_known_receivers(*app.folders.app_data)).size();
    }
    facts.encoders = usable_encoders(app);
    facts.system = system_version_text();
    {
        std::lock_guard lock(state().mutex);
        facts.web_engine = state().web_engine_version;
    }
    facts.fps = settings.fps;
    facts.bitrate_mbps = settings.bitrate_mbps;
    facts.encoder = settings.encoder;
    facts.send_audio = settings.send_audio;
    facts.language = settings.language;
    return diagnostics_rows(facts);
}

CommandAnswer diagnostics_view(AppContext& app) {
    const auto rows = diagnostics_info(app);
    // The rows are gathered before this check; without a log folder the whole view fails with that
    // folder's error.
    if (!app.folders.logs) {
        return command_error(app.folders.logs.error());
    }
    Json info = Json::array();
    for (const auto& [label, value] : rows) {
        info.push_back(Json::array({label, value}));
    }
    Json view = Json::object();
    view["info"] = std::move(info);
    // The home folder is passed along with the log folder so that it can be taken out of the log
    // text shown in the view.
    view["log"] = diagnostics_log(*app.folders.logs, home_dir());
    return view;
}

// Checks logs, then local, and returns the first failing folder's error. Scratch files go in
// local/report, and app.closing is the stop signal.
Result<std::string, std::string> send_problem_report(AppContext& app, const std::string& kind,
                                                     const std::optional<std::string>& problem) {
    auto rows = diagnostics_info(app);
    if (!app.folders.logs) {
        return unexpected(app.folders.logs.error());
    }
    if (!app.folders.local) {
        return unexpected(app.folders.local.error());
    }
    const ReportInputs inputs{
        .where = deployment(),
        .rows = std::move(rows),
        .log_folder = *app.folders.logs,
        .work_folder = *app.folders.local / "report",
        .home = home_dir(),
        .log = log_to(app),
        .stop = &app.closing,
    };
    // The qualified name picks the overload that takes ReportInputs; an unqualified call here
    // would resolve back to this function.
    return services::send_problem_report(inputs, kind, problem);
}

Result<std::string, std::string> send_crash_report(AppContext& app) {
    std::lock_guard sending(state().crash_send);
    std::optional<PendingCrashReport> pending;
    {
        std::lock_guard lock(app.pending_crash.mutex);
        // The report is copied out and its lock released before the upload, so the pending slot is
        // never locked during network work.
        pending = app.pending_crash.report;
    }
    if (!pending) {
        // Sent a moment ago by the start-up task while this call waited: that report is the
        // user's too.
        std::lock_guard lock(state().mutex);
        if (state().sent_crash_id) {
            return *state().sent_crash_id;
        }
        return unexpected(std::string("nothing to report"));
    }
    auto id = send_problem_report(app, "crash", pending->text);
    // Only a successful send clears the pending report and records its id; a failure leaves the
    // report in place for the next attempt.
    if (id) {
        {
            std::lock_guard lock(app.pending_crash.mutex);
            app.pending_crash.report.reset();
        }
        std::lock_guard lock(state().mutex);
        state().sent_crash_id = *id;
    }
    return id;
}

void count_usage(AppContext& app, const std::string& word) {
    // Without an app data folder the word is dropped.
    if (app.folders.app_data) {
        count_usage_in(*app.folders.app_data, word);
    }
}

void usage_stats_changed(const AppHandle& app, bool was_on, bool now_on) {
    if (!app->folders.app_data) {
        return;
    }
    // Nothing is started when usage_stats_switched gives no id.
    const auto id = usage_stats_switched(*app->folders.app_data, was_on, now_on);
    // Without the local folder there is no work folder for the request: the deletion stays owed.
    if (!id || !app->folders.local) {
        return;
    }
    const std::filesystem::path work = *app->folders.local / "usage";
    const std::filesystem::path data = *app->folders.app_data;
    // A deletion that cannot go out now stays owed: the next pass asks again.
    (void)app->background.start([app, id = *id, work, data] {
        // Runs as a background task. The id and both paths are captured by value, and app->closing
        // is passed as its stop signal.
        delete_usage_on_server(deployment(), data, id, work, log_to(*app), &app->closing);
    });
}

// Uses the pass's own stop signal, not app.closing.
void upload_usage_pass(AppContext& app, const StopSignal& stop) {
    // Nothing is sent without a work folder of ours for the requests: the counts wait.
    if (!app.folders.app_data || !app.folders.local) {
        return;
    }
    UsagePassInputs inputs{
        .where = deployment(),
        .data_folder = *app.folders.app_data,
        .work_folder = *app.folders.local / "usage",
        .statistics_on = [&app] { return app.settings.copy().usage_stats; },
        .facts =
            [&app] {
                const Settings settings = app.settings.copy();
                UsageFacts facts;
                facts.lang = usage_language(settings.language, desktop_language_is_chinese());
                facts.encoders = usable_encoders(app);
                auto monitors = list_monitors();
                // A monitor listing that fails is passed on as no list, and screen_bucket decides
                // the bucket.
                facts.screen = screen_bucket(
                    monitors ? std::optional<std::vector<std::string>>(*monitors) : std::nullopt);
                const auto release = kernel_release();
                // A kernel release that cannot be read or parsed becomes "unknown".
                facts.os_version =
                    release ? parse_system_version(*release).value_or("unknown") : "unknown";
                facts.session = session_type();
                facts.encoder_setting = settings.encoder;
                facts.error_reports = settings.error_reports;
                facts.language_setting = settings.language;
                facts.check_updates = settings.check_updates;
                return facts;
            },
        .log = log_to(app),
        .today = today_days(),
        .stop = &stop,
    };
    upload_usage(inputs);
}

void maybe_report_failure(const AppHandle& app, const std::string& kind,
                          const std::string& detail) {
    const bool error_reports = app->settings.copy().error_reports;
    // The setting is handed to the gate instead of being checked here; only a problem text the
    // gate returns starts a send.
    auto problem = state().failure_gate.consider(error_reports, kind, detail, unix_seconds_now());
    if (!problem) {
        return;
    }
    (void)app->background.start([app, problem = *problem] {
        (void)send_problem_report(*app, "failure", problem);  // the outcome is in the log
    });
}

Result<std::string, std::string> install_update(AppContext& app, const std::string& version) {
    std::error_code error;
    // The program's own path comes from the /proc/self/exe link, so this needs a Linux /proc; if
    // that link cannot be read, the call fails with its message.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return unexpected(error.message());
    }
    if (!app.folders.local) {
        return unexpected(app.folders.local.error());
    }
    InstallUpdateInputs inputs;
    inputs.where = deployment();
    inputs.version = version;
    inputs.chinese = desktop_language_is_chinese();
    // cast_running, count_usage and quit capture app by reference for use during the install; quit
    // does nothing when there is no shell.
    inputs.cast_running = [&app] { return app.casting.running(); };
    inputs.program = program;
    inputs.installation = per_user_installation();
    inputs.update_folder = *app.folders.local / "update";
    inputs.log = log_to(app);
    inputs.count_usage = [&app](const std::string& word) { count_usage(app, word); };
    inputs.stop = &app.closing;
    inputs.quit = [&app] {
        if (app.shell) {
            app.shell->quit(0);
        }
    };
    return services::install_update(inputs);
}

void send_pending_crash_at_start(const AppHandle& app) {
    (void)app->background.start([app] { (void)send_crash_report(*app); });
}

}  // namespace tovimar::app::services

namespace tovimar::app {

void set_web_engine_version(std::string version) {
    // Stored under the shared mutex, so diagnostics_info can read it from another thread.
    std::lock_guard lock(services::state().mutex);
    services::state().web_engine_version = std::move(version);
}

}  // namespace tovimar::app
