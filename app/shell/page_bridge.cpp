/*
 * Connects the page's script messages to BridgeHandlers. install_page_bridge injects the bridge
 * script and routes messages on the tovimar channel to on_message, which checks the view's
 * address, parses the text with read_bridge_message and dispatches it. Each message gets a
 * PendingCall held by a shared_ptr, so a handler may answer later from any thread. The answer, or
 * an error if none comes, goes back as a JSON envelope through run_on_main_thread.
 */
#include "app/shell/page_bridge.hpp"

#include <atomic>
#include <memory>

#include "app/shell/bridge_message.hpp"
#include "app/shell/bridge_script.hpp"
#include "app/shell/page_scheme.hpp"

namespace tovimar::app::shell {
namespace {

// Must match the signal detail "::tovimar" used in install_page_bridge.
constexpr const char* kChannel = "tovimar";
constexpr std::string_view kDeploymentMark = "__TOVIMAR_DEPLOYMENT__";

std::string to_json_text(const nlohmann::ordered_json& value) {
    // Invalid UTF-8 in a text (a window title, a receiver's name) must not throw: it is replaced.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One pending call of the page. It is settled once; one that is dropped unanswered is settled with
// an error, so the page's Promise never hangs.
class PendingCall {
  public:
    // Takes its own references so the reply and context stay valid however long a command runs.
    PendingCall(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingCall() {
        // exchange settles the call only once, even if settle and the destructor race on different
        // threads.
        if (!settled_.exchange(true)) {
            deliver(R"({"ok":false,"error":"the command ended without an answer"})");
        }
    }

    void settle(const BridgeAnswer& answer) {
        if (settled_.exchange(true)) {
            return;
        }
        // The page receives this envelope as JSON text, e.g. {"ok":false,"error":"malformed
        // call"}.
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
        // Extra references for the posted task, because the PendingCall may be released before the
        // task runs; the task drops them itself.
        WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
        auto* context = JSC_CONTEXT(g_object_ref(context_));
        run_on_main_thread([reply, context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    std::atomic<bool> settled_{false};
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;

  public:
    // The references are released on the main thread, where WebKit expects it.
    static void release(PendingCall* call) {
        WebKitScriptMessageReply* reply = call->reply_;
        JSCContext* context = call->context_;
        // Deleted first because the destructor may still deliver, which needs reply_ and context_
        // alive. The object's own references are dropped afterwards, on the main thread.
        delete call;
        run_on_main_thread([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
};

struct BridgeState {
    WebKitWebView* view;
    BridgeHandlers handlers;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* state = static_cast<BridgeState*>(data);
    // Shared so the invoke callback can keep the call. release runs when the last copy goes, and
    // answers with an error if nobody did.
    std::shared_ptr<PendingCall> call(new PendingCall(reply, jsc_value_get_context(value)),
                                      &PendingCall::release);
    const char* shown = webkit_web_view_get_uri(state->view);
    // Only a view showing the application's own address may use the bridge; a null address is
    // refused too.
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
            // The handler answers through the callback, at once or later. If the callback is
            // dropped unanswered, the destructor still settles the call.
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
    // TRUE tells WebKit that this handler takes care of the reply.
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
    // Only the first mark is replaced; a script without one is returned unchanged.
    if (mark != std::string::npos) {
        script.replace(mark, kDeploymentMark.size(), to_json_text(deployment_object));
    }
    return script;
}

void install_page_bridge(WebKitUserContentManager* manager, WebKitWebView* view,
                         BridgeHandlers handlers) {
    const std::string script = bridge_script(deployment());
    const std::string origin = std::string(kPageOrigin) + "/*";
    // The script is injected only into the top frame of documents under the page's origin, at
    // document start.
    const char* allow[] = {origin.c_str(), nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);

    // Freed by the destroy notify when the signal handler is disconnected.
    auto* state = new BridgeState{view, std::move(handlers)};
    g_signal_connect_data(
        manager, "script-message-with-reply-received::tovimar", G_CALLBACK(on_message), state,
        [](gpointer data, GClosure*) { delete static_cast<BridgeState*>(data); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannel,
                                                                           nullptr);
}

void run_on_main_thread(std::function<void()> work) {
    auto* task = new std::function<void()>(std::move(work));
    // With the default context, GLib runs the task at once if the caller already owns that
    // context, as the running main thread does; otherwise it queues the task. The destroy notify
    // deletes the task either way.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tovimar::app::shell
