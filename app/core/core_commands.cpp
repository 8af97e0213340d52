/*
 * Registers the application's commands with the router. Each body is a lambda that copies the
 * AppHandle, reads its arguments through CommandArgs, calls one application function and turns its
 * result into a CommandAnswer. Most bodies run on the calling thread; discover, encoders and
 * sources are registered as tasks. Two helpers shape results: settings_answer gives a Settings
 * result's JSON form and null_or_error gives JSON null for a void success. Argument errors are
 * returned as they are, so the page sees the shell's texts.
 */
#include "app/core/core_commands.hpp"

#include "app/core/casting.hpp"
#include "app/core/desktop_commands.hpp"
#include "app/core/receiver_commands.hpp"
#include "app/core/settings_commands.hpp"

namespace tovimar::app {

// These fifteen names match the add_main and add_task calls below one for one; the array size is
// fixed here and in the header, so a new command changes both.
const char* const kCoreCommandNames[15] = {
    "get_settings",  "set_settings", "reset_settings", "start_cast",    "stop_cast",
    "switch_source", "submit_code",  "discover",       "list_paired",   "forget_receiver",
    "encoders",      "sources",      "forget_share",   "autostart_get", "autostart_set",
};
// None of these are registered in this file.
const char* const kServiceCommandNames[9] = {
    "install_update", "diagnostics_view",  "upload_report", "open_release",   "open_logs",
    "crash_pending",  "send_crash_report", "dismiss_crash", "update_failure",
};

namespace {

// An error text passes through unchanged; a success becomes the settings as JSON.
CommandAnswer settings_answer(Result<Settings, std::string> result) {
    if (!result) {
        return command_error(std::move(result).error());
    }
    return Json(settings_to_json(*result));
}

// A void success answers JSON null so the page's call still resolves with a value.
CommandAnswer null_or_error(Result<void, std::string> result) {
    if (!result) {
        return command_error(std::move(result).error());
    }
    return Json(nullptr);
}

}  // namespace

void register_core_commands(CommandRouter& router, const AppHandle& app) {
    // The bodies hold the handle; the router lives no longer than the application.
    router.add_main("get_settings", [app](const CommandArgs&) -> CommandAnswer {
        return Json(settings_to_json(get_settings(*app)));
    });
    router.add_main("set_settings", [app](const CommandArgs& args) -> CommandAnswer {
        // Any JSON value, null included, is accepted here and handed to set_settings as it is.
        auto patch = args.value("patch");
        if (!patch) {
            return command_error(patch.error());
        }
        return settings_answer(set_settings(*app, *patch));
    });
    router.add_main("reset_settings", [app](const CommandArgs&) -> CommandAnswer {
        return settings_answer(reset_settings(*app));
    });

    router.add_main("start_cast", [app](const CommandArgs& args) -> CommandAnswer {
        auto start = read_start_args(args);
        if (!start) {
            return command_error(start.error());
        }
        // start_casting is given the handle itself, not the context it points to.
        return null_or_error(start_casting(app, std::move(*start), StartedBy::Page));
    });
    router.add_main("stop_cast", [app](const CommandArgs&) -> CommandAnswer {
        stop_cast(*app);
        return Json(nullptr);
    });
    router.add_main("switch_source", [app](const CommandArgs& args) -> CommandAnswer {
        // kind is read before value, so a call missing both reports kind.
        auto kind = args.text("kind");
        if (!kind) {
            return command_error(kind.error());
        }
        auto value = args.text("value");
        if (!value) {
            return command_error(value.error());
        }
        return null_or_error(switch_source(*app, *kind, *value));
    });
    router.add_main("submit_code", [app](const CommandArgs& args) -> CommandAnswer {
        auto code = args.optional_text("code");
        if (!code) {
            return command_error(code.error());
        }
        // An empty optional from a missing or null code is passed on as it is.
        submit_code(*app, *code);
        return Json(nullptr);
    });

    // discover's answer is returned directly, with no mapping here.
    router.add_task("discover", [app](const CommandArgs&) { return discover(*app); });
    router.add_main("list_paired", [app](const CommandArgs&) { return list_paired(*app); });
    router.add_main("forget_receiver", [app](const CommandArgs& args) -> CommandAnswer {
        auto id = args.text("id");
        if (!id) {
            return command_error(id.error());
        }
        return forget_receiver(*app, *id);
    });

    router.add_task("encoders", [app](const CommandArgs&) -> CommandAnswer {
        return Json(usable_encoders(*app));
    });
    // Off the main thread: the first call chooses the capture layer, which on Wayland asks the
    // portal over D-Bus (up to its timeout), and a window list reads every window's properties.
    router.add_task("sources", [](const CommandArgs&) { return list_sources(); });
    router.add_main("forget_share", [app](const CommandArgs&) { return forget_share(*app); });
    router.add_main("autostart_get", [app](const CommandArgs&) -> CommandAnswer {
        return Json(autostart_enabled(app->folders));
    });
    router.add_main("autostart_set", [app](const CommandArgs& args) -> CommandAnswer {
        auto on = args.flag("on");
        if (!on) {
            return command_error(on.error());
        }
        // Both branches below overwrite this starting error before it is read.
        Result<void, std::string> done = unexpected(std::string());
        if (*on) {
            // A program_path set on the engine takes precedence; otherwise the path comes from
            // /proc/self/exe.
            auto program =
                app->engine.program_path ? app->engine.program_path() : own_program_path();
            if (!program) {
                return command_error(program.error());
            }
            done = set_autostart(app->folders, true, *program);
        } else {
            // Turning off needs no program path, so an empty path is passed.
            done = set_autostart(app->folders, false, {});
        }
        if (!done) {
            return command_error(std::move(done).error());
        }
        // Logged only after the entry was written or removed successfully.
        log_line(*app, *on ? "autostart on" : "autostart off");
        return Json(nullptr);
    });
}

}  // namespace tovimar::app
