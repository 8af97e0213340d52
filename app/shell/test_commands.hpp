// Commands that only the test build of the program has (tovimar-desktop-probe, built when the
// CMake option TOVIMAR_DESKTOP_PROBE is on): they let the end-to-end tests bring about what a
// person's program must survive or record, in the real program with its page loaded. The program
// a person runs is built without this file.
//
//   test_overflow_main   overflows the main thread's stack (the program ends; crash.txt remains)
//   test_overflow_task   the same on a worker thread of the command router
//   test_wasm_fault      runs WebAssembly that reads outside its memory in a JavaScriptCore
//                        context of this process; answers the error JavaScriptCore reported (its
//                        own fault handler turns the fault into that error)
//   test_stubborn_engine {"hold_ms": N}
//                        casts from now on with an engine that says it is connecting and then
//                        pays no heed to the stop flag for N ms (an hour at most); also makes the
//                        process abort (SIGABRT, so crash.txt is written) should it go through the
//                        normal exit's clean-up while a cast's watcher still runs
#pragma once

#include "app/core/app_context.hpp"
#include "app/core/command_router.hpp"

namespace tovimar::app::shell {

void register_test_commands(CommandRouter& router, const AppHandle& app);

}  // namespace tovimar::app::shell
