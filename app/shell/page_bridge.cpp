#include "app/shell/page_bridge.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "app/shell/bridge_message.hpp"
#include "app/shell/bridge_script.hpp"
#include "app/shell/page_scheme.hpp"

namespace tovimar::app::shell {
namespace {

constexpr const char* kChannel = "tovimar";
constexpr std::string_view kDeploymentMark = "__TOVIMAR_DEPLOYMENT__";

std::string to_json_text(const nlohmann::ordered_json& value) {
    // Invalid UTF-8 in a text (a window title, a receiver's name) must not throw: it is replaced.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The page's calls that wait for their answer, with WebKit's reply and script context of each.
// Touched on the main thread only: an answer from a worker travels there by its number.
struct OpenCalls {
    struct Call {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    std::map<std::uint64_t, Call> calls;
    std::uint64_t next = 1;
};

OpenCalls& open_calls() {
    static OpenCalls open;
    return open;
}

// Main thread: answers the call and lets go of WebKit's objects (nothing when already answered).
void answer_open_call(std::uint64_t number, const std::string& text) {
    auto& calls = open_calls().calls;
    const auto found = calls.find(number);
    if (found == calls.end()) {
        return;
    }
    const OpenCalls::Call call = found->second;
    calls.erase(found);
    JSCValue* value = jsc_value_new_string(call.context, text.c_str());
    webkit_script_message_reply_return_value(call.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(call.reply);
    g_object_unref(call.context);
}

// Set on the main thread when the main loop is about to end; from then on work from other threads
// is dropped rather than run: GLib would run it on the posting thread once nobody owns the loop.
std::atomic<bool> main_loop_closed{false};
std::atomic<std::thread::id> main_thread_id;

// One call of the page as a command sees it: settled once, from any thread; one that is dropped
// unanswered is settled with an error, so the page's Promise never hangs. It holds nothing of
// WebKit's, so it may end on any thread.
class PendingCall {
  public:
    explicit PendingCall(std::uint64_t number) : number_(number) {}
    ~PendingCall() {
        if (!settled_.exchange(true)) {
            deliver(R"({"ok":false,"error":"the command ended without an answer"})");
        }
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    void settle(const BridgeAnswer& answer) {
        if (settled_.exchange(true)) {
            return;
        }
        nlohmann::ordered_json envelope;
        if (answer) {
            envelope = {{"ok", true}, {"value", answer.value()}};
        } else {
            envelope = {{"ok", false}, {"error", answer.error()}};
        }
        deliver(to_json_text(envelope));
    }

  private:
    void deliver(std::string text) {
        run_on_main_thread(
            [number = number_, text = std::move(text)] { answer_open_call(number, text); });
    }

    std::uint64_t number_;
    std::atomic<bool> settled_{false};
};

struct BridgeState {
    WebKitWebView* view;
    BridgeHandlers handlers;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* state = static_cast<BridgeState*>(data);
    const std::uint64_t number = open_calls().next++;
    open_calls().calls.emplace(
        number, OpenCalls::Call{webkit_script_message_reply_ref(reply),
                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    auto call = std::make_shared<PendingCall>(number);
    const char* shown = webkit_web_view_get_uri(state->view);
    if (shown == nullptr || !is_page_address(shown)) {
        call->settle(unexpected(std::string("not available to this page")));
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        call->settle(unexpected(std::string("malformed call")));
        return TRUE;
    }
    // The text is measured before it is parsed or copied (bridge_message.hpp): nothing that
    // walks it by recursion sees a call beyond the bounds.
    char* text = jsc_value_to_string(value);
    auto message =
        read_bridge_message(text != nullptr ? std::string_view(text) : std::string_view());
    g_free(text);
    if (!message) {
        call->settle(unexpected(std::move(message.error())));
        return TRUE;
    }
    switch (message->call) {
        case BridgeCall::invoke:
            state->handlers.invoke(message->name, message->args,
                                   [call](BridgeAnswer answer) { call->settle(answer); });
            break;
        case BridgeCall::set_title:
            state->handlers.set_title(message->text);
            call->settle(nlohmann::ordered_json(nullptr));
            break;
        case BridgeCall::version:
            call->settle(nlohmann::ordered_json(std::string(app_version())));
            break;
    }
    return TRUE;
}

}  // namespace

std::string bridge_script(const Deployment& where) {
    const nlohmann::ordered_json deployment_object = {
        {"code_api", where.code_api},
        {"code_repository", where.code_repository},
        {"web_primary", where.web_primary},
        {"web_fallback", where.web_fallback},
    };
    std::string script = kBridgeScript;
    const auto mark = script.find(kDeploymentMark);
    if (mark != std::string::npos) {
        script.replace(mark, kDeploymentMark.size(), to_json_text(deployment_object));
    }
    return script;
}

void install_page_bridge(WebKitUserContentManager* manager, WebKitWebView* view,
                         BridgeHandlers handlers) {
    main_thread_id = std::this_thread::get_id();
    const std::string script = bridge_script(deployment());
    const std::string origin = std::string(kPageOrigin) + "/*";
    const char* allow[] = {origin.c_str(), nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);

    auto* state = new BridgeState{view, std::move(handlers)};
    g_signal_connect_data(
        manager, "script-message-with-reply-received::tovimar", G_CALLBACK(on_message), state,
        [](gpointer data, GClosure*) { delete static_cast<BridgeState*>(data); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannel,
                                                                           nullptr);
}

void run_on_main_thread(std::function<void()> work) {
    const bool on_main = std::this_thread::get_id() == main_thread_id;
    if (main_loop_closed.load()) {
        if (on_main) {
            work();
        }
        return;  // too late: what a worker wanted shown is dropped
    }
    if (on_main && g_main_context_is_owner(g_main_context_default())) {
        work();
        return;
    }
    // Queued, never run on the calling thread.
    auto* task = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            if (!main_loop_closed.load()) {
                (*static_cast<std::function<void()>*>(data))();
            }
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void close_page_bridge() {
    if (main_loop_closed.exchange(true)) {
        return;
    }
    auto& calls = open_calls().calls;
    while (!calls.empty()) {
        answer_open_call(calls.begin()->first,
                         R"({"ok":false,"error":"the application is closing"})");
    }
}

}  // namespace tovimar::app::shell
