#include "app/shell/test_commands.hpp"

#include <jsc/jsc.h>

#include <cstddef>
#include <string>

#include "core/common/stack_exhaustion.hpp"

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

}  // namespace

void register_test_commands(CommandRouter& router) {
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
}

}  // namespace tovimar::app::shell
