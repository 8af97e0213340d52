// The window.tovimar bridge between the page and the program.
//
// The page posts one JSON text per call on the "tovimar" message channel and gets a Promise back;
// the program answers each call exactly once, possibly later and from another thread (a command
// that runs as a task). Calls are accepted only while the web view shows our own page: a page that
// is not ours (were one ever loaded) gets every call refused and reaches no command.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "app/deployment/deployment.hpp"
#include "core/common/result.hpp"

namespace tovimar::app::shell {

using BridgeAnswer = Result<nlohmann::ordered_json, std::string>;
// Settles one call of the page; may be called on any thread, the first call counts.
using BridgeResponder = std::function<void(BridgeAnswer)>;

struct BridgeHandlers {
    // A command of the page: its name, its argument object (any JSON value as the page sent it).
    std::function<void(const std::string& name, const nlohmann::ordered_json& args,
                       BridgeResponder)>
        invoke;
    // setTitle(text).
    std::function<void(const std::string& text)> set_title;
};

// The bridge script with the deployment addresses filled in.
std::string bridge_script(const Deployment& where);

// Installs the bridge script (top frame, at document start) and the message channel on `manager`,
// answering through `handlers`. `view` is the web view whose page must be ours.
void install_page_bridge(WebKitUserContentManager* manager, WebKitWebView* view,
                         BridgeHandlers handlers);

// Runs `work` on the main loop's thread (at once when already there), never on another thread.
// Once the bridge is closed, work from other threads is dropped.
void run_on_main_thread(std::function<void()> work);

// Main thread, when the main loop is about to end: every call of the page still waiting is
// answered with "the application is closing" and WebKit's objects are let go; answers that come
// later, and anything other threads post to the main thread, are dropped from then on, so nothing
// of WebKit's is touched off the main thread while the program ends.
void close_page_bridge();

}  // namespace tovimar::app::shell
