#include "app/shell/test_commands.hpp"

#include <jsc/jsc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/common/stack_exhaustion.hpp"
#include "core/sender/cast_handle.hpp"

namespace tovimar::app::shell {

namespace {

// A module whose one function loads a 32-bit value at the address it is given, from a memory of
// one page: any address past 65,532 is outside it.
constexpr const char* kOutOfBoundsScript = R"((() => {
  const bytes = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 6, 1, 96, 1, 127, 1, 127, 3, 2, 1,
    0, 5, 3, 1, 0, 1, 7, 8, 1, 4, 108, 111, 97, 100, 0, 0, 10, 9, 1, 7, 0, 32, 0, 40, 2, 0, 11]);
  const module = new WebAssembly.Instance(new WebAssembly.Module(bytes));
  try {
    module.exports.load(1 << 30);
    return "no error";
  } catch (error) {
    return String(error);
  }
})())";

// A cast engine that reports Connecting, then ignores its stop flag for `hold` before it ends
// "stopped".
CastHandle start_stubborn_engine(std::chrono::milliseconds hold, StatusCallback on_status) {
    auto [result, result_rx] = CastResultChannel::make();
    std::thread([result = std::move(result), on_status = std::move(on_status), hold]() mutable {
        on_status(cast_event::Connecting{});
        std::this_thread::sleep_for(hold);
        result.send(unexpected(make_cast_error("stopped", "stopped")));
    }).detach();
    return CastHandle{std::move(result_rx), std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<SwitchRequest>(), std::chrono::milliseconds(0)};
}

// The application whose cast watchers the exit check looks at.
std::weak_ptr<AppContext>& watched_app() {
    static std::weak_ptr<AppContext> app;
    return app;
}

// Runs at the start of the normal exit's clean-up (before the static objects of the program go):
// a cast's watcher still running then is the fault this check is there to show.
void abort_if_a_watcher_runs() {
    if (const AppHandle app = watched_app().lock();
        app && !app->wait_for_watchers(std::chrono::milliseconds(0))) {
        std::fputs("a cast's watcher still runs as the process exits\n", stderr);
        std::abort();
    }
}

}  // namespace

void register_test_commands(CommandRouter& router, const AppHandle& app) {
    router.add_main("test_overflow_main",
                    [](const CommandArgs&) -> CommandAnswer { return Json(exhaust_stack(0)); });
    router.add_task("test_overflow_task",
                    [](const CommandArgs&) -> CommandAnswer { return Json(exhaust_stack(0)); });
    router.add_main("test_wasm_fault", [](const CommandArgs&) -> CommandAnswer {
        JSCContext* context = jsc_context_new();
        JSCValue* value = jsc_context_evaluate(context, kOutOfBoundsScript, -1);
        char* text = jsc_value_to_string(value);
        std::string answer = text != nullptr ? text : "";
        g_free(text);
        g_object_unref(value);
        g_object_unref(context);
        return Json(answer);
    });
    std::weak_ptr<AppContext> weak = app;
    router.add_main("test_stubborn_engine", [weak](const CommandArgs& args) -> CommandAnswer {
        auto hold = args.value("hold_ms");
        if (!hold) {
            return command_error(hold.error());
        }
        const AppHandle app = weak.lock();
        if (!hold->is_number_unsigned() || !app) {
            return command_error("hold_ms: a number of milliseconds");
        }
        const std::chrono::milliseconds held(
            std::min<std::uint64_t>(hold->get<std::uint64_t>(), 3'600'000));
        app->engine.start_engine = [held](CastConfig, StatusCallback on_status, CodeCallback) {
            return start_stubborn_engine(held, std::move(on_status));
        };
        watched_app() = app;
        static std::once_flag registered;
        std::call_once(registered, [] { std::atexit(abort_if_a_watcher_runs); });
        return Json(nullptr);
    });
}

}  // namespace tovimar::app::shell
