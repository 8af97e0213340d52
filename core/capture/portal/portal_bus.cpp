/*
 * Drives the desktop's screen-cast portal over the session D-Bus, from opening the connection to
 * handing over the PipeWire descriptor. `connect` opens the bus asynchronously on a context it
 * waits on, bounded in time and by the stop flag. Every later call is also asynchronous: its
 * answer or signal is dispatched on `context_` and pumped by `wait`, which ends on completion,
 * stop, the portal's name vanishing, or an optional time bound. The session takes four steps in
 * order: `create_session`, then `select_sources` and `start` (request methods whose outcome comes
 * as a Response signal on a path built from our unique name and a fresh token), then
 * `open_pipewire_remote`. The destructor closes the session, closes the connection and drains its
 * home context before releasing it.
 */
#include "core/capture/portal/portal_bus.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <random>
#include <utility>

namespace tovimar {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreencast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// Plain calls and answers (no person involved) come quickly; a portal that is being started on
// demand may take a few seconds.
constexpr std::chrono::milliseconds kCallTimeout{5000};
// GDBus takes its call timeout as an int of milliseconds: 5000 here.
constexpr int kCallTimeoutMs = static_cast<int>(kCallTimeout.count());
// A closed connection tells of its end at once (it is queued by the time the close returns); the
// bound only keeps a bus that goes away from holding up a stop.
constexpr std::chrono::milliseconds kLastNotificationsBound{500};

// Bits of the portal's source-type mask; `select_options` keeps only these two from what the
// portal offers.
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kWindow = 2;
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kPersistUntilRevoked = 2;
// What the person reads when the portal is missing, stopped, or has no screen sharing to offer.
constexpr const char* kPortalDoesNotAnswer =
    "the system's screen sharing portal (xdg-desktop-portal) does not answer: is it installed and "
    "running on this desktop?";

// Restore tokens and persist modes came with version 4 of the interface.
constexpr std::uint32_t kTokenVersion = 4;

// Takes ownership of `error` and frees it, so the caller must not touch it afterwards; a null
// error, or one without a message, reads "unknown".
std::string error_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
    if (error != nullptr) {
        g_error_free(error);
    }
    return text;
}

// Refused: the portal answered but would not do it; Unanswered (below): it was missing, silent or
// vanished.
PortalFailure refused(std::string text) {
    return PortalFailure{PortalFailure::Kind::Refused, std::move(text)};
}

PortalFailure unanswered(std::string text) {
    return PortalFailure{PortalFailure::Kind::Unanswered, std::move(text)};
}

// `step` completes the sentence, e.g. "creating a session" gives "...went away while creating a
// session".
PortalFailure portal_went_away(const char* step) {
    return unanswered(std::string("the system's screen sharing portal went away while ") + step);
}

PortalFailure no_answer(const char* step) {
    return unanswered(std::string("the system's screen sharing portal did not answer while ") +
                      step);
}

// A call's outcome, filled in on the bus's context.
struct PendingCall {
    bool done = false;
    // Null when the call failed, in which case `error` is set; `reply`, `fds` and `error` are all
    // owned by whoever reads them after `done`.
    GVariant* reply = nullptr;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
};

// Runs on the context that was thread-default when the call began; GIO runs it for cancelled calls
// too, so `done` always becomes true and the waiting loop in `call` ends.
void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingCall*>(data);
    pending->reply = g_dbus_connection_call_with_unix_fd_list_finish(
        G_DBUS_CONNECTION(source), &pending->fds, result, &pending->error);
    pending->done = true;
}

// A connection being opened, shared with its callback, which may come after the opener gave up.
struct PendingConnection {
    bool done = false;
    // Set only after the bound and a grace wait passed without an answer; from then on the
    // callback owns this object.
    bool abandoned = false;  // the opener is gone: the callback cleans up
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
};

// Without `abandoned`, `connect` reads the outcome and deletes `pending`; with it, nobody else
// holds the object any more, so the callback releases the connection, the error and itself.
void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingConnection*>(data);
    pending->connection = g_dbus_connection_new_for_address_finish(result, &pending->error);
    pending->done = true;
    if (pending->abandoned) {
        if (pending->connection != nullptr) {
            g_object_unref(pending->connection);
        }
        g_clear_error(&pending->error);
        delete pending;
    }
}

// One-shot timer callback: the flag it sets must outlive the source, which is why every user
// destroys its timer before its flag goes out of scope.
gboolean on_bound_passed(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// Accepts a value boxed in a variant (as Properties.Get returns it) or a bare one; the ref taken
// either way is dropped before returning, and any type other than uint32 gives nothing.
std::optional<std::uint32_t> read_uint(GVariant* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    GVariant* inner = g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)
                          ? g_variant_get_variant(value)
                          : g_variant_ref(value);
    std::optional<std::uint32_t> number;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        number = g_variant_get_uint32(inner);
    }
    g_variant_unref(inner);
    return number;
}

// The person-facing outcome of a Response code for a step.
PortalFailure response_failure(std::uint32_t code, const char* step) {
    // Only called for a non-zero code: 1 means the person dismissed the dialog; any other code is
    // counted as a refusal.
    if (code == 1) {
        return PortalFailure{PortalFailure::Kind::Canceled,
                             "sharing the screen was canceled in the system's dialog"};
    }
    return refused(std::string("the system's screen sharing ended at ") + step +
                   " without sharing anything");
}

}  // namespace

// Example: an offer with types 7 keeps 7 & 3 = 3 (screens and windows); an offer with 0, or only
// other bits, falls back to screens. The cursor is asked to be embedded only when both wanted and
// offered, otherwise the mode stays unset. Below version 4 neither persist mode nor restore token
// is sent; from 4 on the token goes along even when `remember` is false.
SelectOptions select_options(const ShareRequest& request, const ScreencastOffer& offer) {
    SelectOptions options;
    options.types = offer.source_types & (kMonitor | kWindow);
    if (options.types == 0) {
        options.types = kMonitor;  // a portal that lists nothing still shares screens
    }
    if (request.draw_cursor && (offer.cursor_modes & kCursorEmbedded) != 0) {
        options.cursor_mode = kCursorEmbedded;
    }
    if (offer.version >= kTokenVersion) {
        if (request.remember) {
            options.persist_mode = kPersistUntilRevoked;
        }
        options.restore_token = request.restore_token;
    }
    return options;
}

Result<std::unique_ptr<PortalBus>, std::string> PortalBus::connect(GMainContext* context,
                                                                   const std::atomic<bool>* stop) {
    GError* error = nullptr;
    // Owned here and freed once the asynchronous opening has copied it.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        return unexpected("no session bus: " + error_text(error));
    }
    // Opened on `context` (or a context of its own), so that a bus that never answers is given
    // up after the bound, and a stop ends the wait.
    GMainContext* waiting = context != nullptr ? g_main_context_ref(context) : g_main_context_new();
    GCancellable* cancellable = g_cancellable_new();
    // On the heap because `on_connected` may run after this function has returned.
    auto* pending = new PendingConnection();
    // The opening's callback is dispatched on the context that is thread-default now, so it
    // arrives on `waiting`.
    g_main_context_push_thread_default(waiting);
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &on_connected, pending);
    g_main_context_pop_thread_default(waiting);
    g_free(address);
    bool passed = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(kCallTimeoutMs));
    g_source_set_callback(timer, &on_bound_passed, &passed, nullptr);
    g_source_attach(timer, waiting);
    // Ends on the answer, the bound or the stop flag; the flag is read only between iterations, so
    // a stop is seen once something wakes the context.
    while (!pending->done && !passed && (stop == nullptr || !stop->load())) {
        g_main_context_iteration(waiting, TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    // Taken before cancelling, and only when the opening had not finished: a stop that comes with
    // a finished connection is judged by `in_time` below.
    const bool stopped = !pending->done && stop != nullptr && stop->load();
    if (!pending->done) {
        // The cancellation ends the opening on its worker thread; its answer comes back here. One
        // that does not come soon is left to clean up after itself.
        g_cancellable_cancel(cancellable);
        bool waited = false;
        // A one-second grace for the cancelled opening to report back before `pending` is left to
        // its callback.
        GSource* grace = g_timeout_source_new(1000);
        g_source_set_callback(grace, &on_bound_passed, &waited, nullptr);
        g_source_attach(grace, waiting);
        while (!pending->done && !waited) {
            g_main_context_iteration(waiting, TRUE);
        }
        g_source_destroy(grace);
        g_source_unref(grace);
    }
    g_object_unref(cancellable);
    // Still unanswered: `abandoned` hands `pending` to `on_connected`, which frees it whenever it
    // runs.
    if (!pending->done) {
        pending->abandoned = true;
        g_main_context_unref(waiting);
        return unexpected(std::string(stopped ? "stopped" : kPortalDoesNotAnswer));
    }
    GDBusConnection* connection = pending->connection;
    error = pending->error;
    // A connection that arrived only after the bound passed or a stop was seen, e.g. during the
    // grace wait, is released and counted as unanswered rather than used.
    const bool in_time = !passed && !stopped;
    delete pending;
    if (connection != nullptr && !in_time) {
        g_object_unref(connection);
        connection = nullptr;
    }
    if (connection == nullptr) {
        g_main_context_unref(waiting);
        if (!in_time) {
            g_clear_error(&error);
            return unexpected(std::string(stopped ? "stopped" : kPortalDoesNotAnswer));
        }
        // Reached only when GIO itself failed within the bound; its message goes into the text.
        return unexpected("cannot connect to the session bus: " + error_text(error));
    }
    // So that losing the bus later never ends the process; the portal's vanishing is reported
    // through `portal_gone_` instead.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // `waiting` becomes the bus's home context, where the connection delivers its own
    // notifications.
    return std::unique_ptr<PortalBus>(new PortalBus(connection, context, waiting));
}

// The portal's name is watched only when a context is given; without one `portal_gone_` is never
// set by the watch, and `wait` ends only on completion, stop or bound.
PortalBus::PortalBus(GDBusConnection* connection, GMainContext* context, GMainContext* home)
    : connection_(connection), context_(context), home_(home) {
    if (context_ != nullptr) {
        // Its callbacks come on the context that is the thread's default now.
        g_main_context_push_thread_default(context_);
        name_watch_ = g_bus_watch_name_on_connection(
            connection_, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE, &PortalBus::on_name_appeared,
            &PortalBus::on_name_vanished, this, nullptr);
        g_main_context_pop_thread_default(context_);
    }
    // ":1.42" appears in the portal's object paths as "1_42".
    std::string name = g_dbus_connection_get_unique_name(connection_);
    if (!name.empty() && name.front() == ':') {
        name.erase(0, 1);
    }
    for (char& c : name) {
        if (c == '.') {
            c = '_';
        }
    }
    // Used by `request_path`, which must match the path the portal builds for our requests.
    sender_ = name;
}

// The order matters: the session's Close is queued first, the name watch ends, everything queued
// is flushed, and only then is the connection closed and its home context drained.
PortalBus::~PortalBus() {
    close_session();
    if (name_watch_ != 0) {
        g_bus_unwatch_name(name_watch_);
    }
    // The closes above are on their way before the connection goes; the portal also ends whatever
    // of ours is left when it sees the connection close.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    bool told = g_dbus_connection_is_closed(connection_);  // its end was told, or is queued
    const gulong on_closed = g_signal_connect(connection_, "closed",
                                              G_CALLBACK(&PortalBus::on_connection_closed), &told);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    // The connection tells of its end on its home context, and the watch and subscriptions that
    // ended leave their last notifications there. Each holds the context (and its descriptor) and
    // runs only when the context is iterated, which nothing does after this: run them now.
    bool passed = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(kLastNotificationsBound.count()));
    g_source_set_callback(timer, &on_bound_passed, &passed, nullptr);
    g_source_attach(timer, home_);
    while (!told && !passed) {
        g_main_context_iteration(home_, TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    // Disconnected before `told` leaves scope, since the signal's data points at it.
    g_signal_handler_disconnect(connection_, on_closed);
    g_object_unref(connection_);
    // Dispatches whatever is still pending without blocking, so the watch's and subscriptions'
    // last notifications release their hold on the context before it is unreffed.
    while (g_main_context_iteration(home_, FALSE)) {
    }
    g_main_context_unref(home_);
}

void PortalBus::on_connection_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    *static_cast<bool*>(data) = true;
}

void PortalBus::on_name_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    // Set on `context_` by the name watch; from then on a vanishing counts as the portal going
    // away.
    static_cast<PortalBus*>(data)->portal_seen_ = true;
}

void PortalBus::on_name_vanished(GDBusConnection*, const gchar*, gpointer data) {
    // Before the portal was seen, a call may still start it on demand; that call's answer tells.
    auto* self = static_cast<PortalBus*>(data);
    if (self->portal_seen_) {
        self->portal_gone_.store(true);
    }
}

// Checks in a fixed order before each blocking iteration: `done` first, so a finished call wins
// even when a stop came with it, then stop, then the portal's disappearance, then the bound. With
// no bound it waits until one of the others holds, which is what a person's dialog needs.
template <class Done>
PortalBus::WaitEnd PortalBus::wait(const Done& done, const std::atomic<bool>& stop,
                                   std::optional<std::chrono::milliseconds> bound) {
    bool passed = false;
    GSource* timer = nullptr;
    if (bound) {
        timer = g_timeout_source_new(static_cast<guint>(bound->count()));
        g_source_set_callback(timer, &on_bound_passed, &passed, nullptr);
        // Attached to `context_` so that its firing also wakes the blocking iteration below.
        g_source_attach(timer, context_);
    }
    WaitEnd end = WaitEnd::Done;
    while (!done()) {
        if (stop.load()) {
            end = WaitEnd::Stopped;
            break;
        }
        if (portal_gone_.load()) {
            end = WaitEnd::Gone;
            break;
        }
        if (passed) {
            end = WaitEnd::TimedOut;
            break;
        }
        g_main_context_iteration(context_, TRUE);
    }
    if (timer != nullptr) {
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    return end;
}

// Starts the call, then pumps `context_` until its answer, a stop or the portal's disappearance.
// The call's own time limit (kCallTimeoutMs) is enforced by GDBus, which completes it with a
// timeout error, so no bound is passed to `wait`. On success the caller owns the reply and, when
// `fds` is given, the descriptor list.
Result<GVariant*, PortalFailure> PortalBus::call(const char* path, const char* interface,
                                                 const char* method, GVariant* parameters,
                                                 const GVariantType* reply_type,
                                                 const std::atomic<bool>& stop, const char* step,
                                                 const std::string& refusal, GUnixFDList** fds) {
    PendingCall pending;
    GCancellable* cancellable = g_cancellable_new();
    // The answer is dispatched on the context that is thread-default when the call starts.
    g_main_context_push_thread_default(context_);  // where the answer is delivered
    g_dbus_connection_call_with_unix_fd_list(
        connection_, kPortalName, path, interface, method, parameters, reply_type,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, cancellable, &on_call_done, &pending);
    g_main_context_pop_thread_default(context_);
    const WaitEnd end = wait([&] { return pending.done; }, stop, std::nullopt);
    if (end != WaitEnd::Done) {
        // The cancellation is delivered on this context right away; `pending` must outlive it.
        g_cancellable_cancel(cancellable);
        while (!pending.done) {
            g_main_context_iteration(context_, TRUE);
        }
    }
    g_object_unref(cancellable);
    // Only a normal completion counts: a reply that arrived together with a stop or the portal's
    // disappearance is released below and the failure reported instead.
    if (pending.reply != nullptr && end == WaitEnd::Done) {
        if (fds != nullptr) {
            *fds = pending.fds;
        } else if (pending.fds != nullptr) {
            g_object_unref(pending.fds);
        }
        return pending.reply;
    }
    if (pending.reply != nullptr) {
        g_variant_unref(pending.reply);
    }
    if (pending.fds != nullptr) {
        g_object_unref(pending.fds);
    }
    switch (end) {
        case WaitEnd::Stopped:
            g_clear_error(&pending.error);
            return unexpected(PortalFailure{PortalFailure::Kind::Stopped, "stopped"});
        case WaitEnd::Gone:
            g_clear_error(&pending.error);
            return unexpected(portal_went_away(step));
        default:
            break;
    }
    // Maps the errors: GDBus's own timeout means no answer, NoReply means the portal ended
    // mid-call, anything else is a refusal with `refusal` and GIO's message, e.g. "...refused
    // creating a session: <message>".
    if (g_error_matches(pending.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        g_clear_error(&pending.error);
        return unexpected(no_answer(step));
    }
    if (g_error_matches(pending.error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
        // The bus says so when the portal ends with our call unanswered.
        g_clear_error(&pending.error);
        return unexpected(portal_went_away(step));
    }
    return unexpected(refused(refusal + ": " + error_text(pending.error)));
}

// No callback, no timeout (-1) and no cancellable: its outcome is never looked at, and nothing
// waits for it.
void PortalBus::close_object(const std::string& path, const char* interface) {
    // Without a callback the call goes out marked as wanting no answer.
    g_dbus_connection_call(connection_, kPortalName, path.c_str(), interface, "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Three parts make it unique: a process-wide counter across buses, this bus's own counter, and 24
// random bits, e.g. "tovimar_0_1_123456"; only letters, digits and underscores appear, so it can
// be an object path element.
std::string PortalBus::new_token() {
    static std::atomic<std::uint32_t> process_counter{0};
    std::random_device random;
    return "tovimar_" + std::to_string(process_counter.fetch_add(1)) + "_" +
           std::to_string(++token_counter_) + "_" + std::to_string(random() & 0xffffff);
}

// Example: sender "1_42" and token "t" give ".../desktop/request/1_42/t", the path a portal that
// honours handle_token uses for the request.
std::string PortalBus::request_path(const std::string& token) const {
    return std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
}

// Synchronous: blocks the calling thread up to kCallTimeoutMs, dispatches nothing and ignores any
// stop; every failure, or a non-uint32 value, gives nothing.
std::optional<std::uint32_t> PortalBus::screencast_version() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kScreencast, "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* value = g_variant_get_child_value(reply, 0);
    std::optional<std::uint32_t> version = read_uint(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return version;
}

// Reads all ScreenCast properties in one GetAll; a missing or mistyped property reads as 0, so
// `select_options` then falls back to screens and treats the portal as too old for tokens.
Result<ScreencastOffer, PortalFailure> PortalBus::offer(const std::atomic<bool>& stop) {
    auto answered = call(kPortalPath, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", kScreencast), G_VARIANT_TYPE("(a{sv})"), stop,
                         "telling what it offers", kPortalDoesNotAnswer);
    if (!answered) {
        PortalFailure failure = std::move(answered).error();
        if (failure.kind == PortalFailure::Kind::Refused) {
            failure.text = kPortalDoesNotAnswer;  // the bus's own words mean nothing to the person
        }
        return unexpected(std::move(failure));
    }
    GVariant* reply = *answered;
    GVariant* properties = g_variant_get_child_value(reply, 0);
    ScreencastOffer offer;
    const auto take = [&](const char* name, std::uint32_t& into) {
        GVariant* value = g_variant_lookup_value(properties, name, nullptr);
        into = read_uint(value).value_or(0);
        if (value != nullptr) {
            g_variant_unref(value);
        }
    };
    take("version", offer.version);
    take("AvailableSourceTypes", offer.source_types);
    take("AvailableCursorModes", offer.cursor_modes);
    g_variant_unref(properties);
    g_variant_unref(reply);
    return offer;
}

// Subscribes to the Response signal first, makes the call, and waits for the signal. Steps where a
// person chooses (`person_asked`) wait without a bound; the others give up after kCallTimeout. On
// success the caller owns the returned results dictionary.
Result<GVariant*, PortalFailure> PortalBus::call_with_request(const char* method,
                                                              GVariant* parameters,
                                                              const std::string& token,
                                                              const std::atomic<bool>& stop,
                                                              const char* step, bool person_asked) {
    Reply reply;
    const auto on_response = [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* signal, gpointer data) {
        auto* into = static_cast<Reply*>(data);
        // Only the first Response counts; with two subscriptions the same answer could otherwise
        // be read twice and leak the first results.
        if (into->arrived) {
            return;
        }
        into->arrived = true;
        // "@a{sv}" takes a reference to the results, released by `finish` unless handed to the
        // caller.
        g_variant_get(signal, "(u@a{sv})", &into->code, &into->results);
    };
    std::string path = request_path(token);
    // Subscribed before the call (the bus applies our match rule before it sees the call), so a
    // quick answer is never missed.
    g_main_context_push_thread_default(context_);  // where the signals are delivered
    guint subscription = g_dbus_connection_signal_subscribe(
        connection_, kPortalName, kRequest, "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &reply, nullptr);
    g_main_context_pop_thread_default(context_);
    guint old_portal_subscription = 0;
    // `reply` lives on this stack frame, so both subscriptions must be gone on every return path
    // before it is destroyed.
    const auto finish = [&] {
        g_dbus_connection_signal_unsubscribe(connection_, subscription);
        if (old_portal_subscription != 0) {
            g_dbus_connection_signal_unsubscribe(connection_, old_portal_subscription);
        }
        if (reply.results != nullptr) {
            g_variant_unref(reply.results);
            reply.results = nullptr;
        }
    };

    auto handle = call(kPortalPath, kScreencast, method, parameters, G_VARIANT_TYPE("(o)"), stop,
                       step, std::string("the system's screen sharing refused ") + step);
    if (!handle) {
        finish();
        return unexpected(std::move(handle).error());
    }
    const gchar* returned = nullptr;
    g_variant_get(*handle, "(&o)", &returned);
    const std::string handle_path = returned;
    g_variant_unref(*handle);
    if (handle_path != path) {
        // A portal older than handle tokens: its request lives elsewhere.
        g_main_context_push_thread_default(context_);
        old_portal_subscription = g_dbus_connection_signal_subscribe(
            connection_, kPortalName, kRequest, "Response", handle_path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_response, &reply, nullptr);
        g_main_context_pop_thread_default(context_);
    }

    // No bound when a person chooses, since a dialog may stay open as long as they like.
    const WaitEnd end = wait([&] { return reply.arrived; }, stop,
                             person_asked ? std::nullopt : std::optional(kCallTimeout));
    if (end != WaitEnd::Done) {
        finish();
        // Whatever the request still does is of no use now: close it (a dialog disappears).
        close_object(handle_path, kRequest);
        switch (end) {
            case WaitEnd::Stopped:
                return unexpected(PortalFailure{PortalFailure::Kind::Stopped, "stopped"});
            case WaitEnd::Gone:
                return unexpected(portal_went_away(step));
            default:
                return unexpected(no_answer(step));
        }
    }
    // 0 is success; any other code becomes a failure through `response_failure`.
    if (reply.code != 0) {
        finish();
        return unexpected(response_failure(reply.code, step));
    }
    // Taken out first so that `finish` does not unref the dictionary being returned.
    GVariant* results = std::exchange(reply.results, nullptr);
    finish();
    return results;
}

// Uses two tokens: `token` names the request object, `session_token` the session itself. The
// answer must hold a session handle that is a valid object path, otherwise the step is a refusal
// and no session is recorded.
Result<void, PortalFailure> PortalBus::create_session(const std::atomic<bool>& stop) {
    const std::string token = new_token();
    const std::string session_token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    auto results = call_with_request("CreateSession", g_variant_new("(a{sv})", &options), token,
                                     stop, "creating a session", false);
    if (!results) {
        return unexpected(std::move(results).error());
    }
    // A string in the answer (an object path in some portals).
    std::string session_handle;
    GVariant* handle = g_variant_lookup_value(*results, "session_handle", nullptr);
    if (handle != nullptr && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH))) {
        session_handle = g_variant_get_string(handle, nullptr);
    }
    if (handle != nullptr) {
        g_variant_unref(handle);
    }
    g_variant_unref(*results);
    if (session_handle.empty() || !g_variant_is_object_path(session_handle.c_str())) {
        return unexpected(refused("the system's screen sharing gave no session"));
    }
    // The new session starts open, whatever became of an earlier one.
    session_.begin(std::move(session_handle));
    const auto on_closed = [](GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                              const gchar*, GVariant*, gpointer data) {
        static_cast<PortalSessionState*>(data)->closed_by_portal(path);
    };
    g_main_context_push_thread_default(context_);
    // Any sender (null) on our session's path: the portal's Closed is routed to `session_`, which
    // is told the path it came from. Ended in `close_session`.
    closed_subscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, kSession, "Closed", session_.handle().c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_closed, &session_, nullptr);
    g_main_context_pop_thread_default(context_);
    return {};
}

// Always asks for a single source ("multiple" false); each optional setting is left out of the
// dictionary when unset. A person chooses here, so the wait has no bound.
Result<void, PortalFailure> PortalBus::select_sources(const SelectOptions& chosen,
                                                      const std::atomic<bool>& stop) {
    const std::string token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(chosen.types));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    if (chosen.cursor_mode) {
        g_variant_builder_add(&options, "{sv}", "cursor_mode",
                              g_variant_new_uint32(*chosen.cursor_mode));
    }
    if (chosen.persist_mode) {
        g_variant_builder_add(&options, "{sv}", "persist_mode",
                              g_variant_new_uint32(*chosen.persist_mode));
    }
    if (chosen.restore_token) {
        g_variant_builder_add(&options, "{sv}", "restore_token",
                              g_variant_new_string(chosen.restore_token->c_str()));
    }
    auto results = call_with_request("SelectSources",
                                     g_variant_new("(oa{sv})", session_.handle().c_str(), &options),
                                     token, stop, "choosing what to share", true);
    if (!results) {
        return unexpected(std::move(results).error());
    }
    g_variant_unref(*results);
    return {};
}

// Passes an empty parent window. Only the first shared stream is used; its size is taken only when
// both sides are positive, otherwise `shared` keeps its defaults. A restore token is copied when
// the portal gave one. No stream at all is a refusal.
Result<SharedStream, PortalFailure> PortalBus::start(const std::atomic<bool>& stop) {
    const std::string token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto results = call_with_request(
        "Start", g_variant_new("(osa{sv})", session_.handle().c_str(), "", &options), token, stop,
        "starting to share", true);
    if (!results) {
        return unexpected(std::move(results).error());
    }
    SharedStream shared;
    bool found = false;
    GVariant* streams = g_variant_lookup_value(*results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (streams != nullptr && g_variant_n_children(streams) > 0) {
        GVariant* properties = nullptr;
        // Each stream is its PipeWire node id followed by its properties.
        g_variant_get_child(streams, 0, "(u@a{sv})", &shared.node_id, &properties);
        gint32 width = 0;
        gint32 height = 0;
        if (g_variant_lookup(properties, "size", "(ii)", &width, &height) && width > 0 &&
            height > 0) {
            shared.width = static_cast<std::uint32_t>(width);
            shared.height = static_cast<std::uint32_t>(height);
        }
        g_variant_unref(properties);
        found = true;
    }
    if (streams != nullptr) {
        g_variant_unref(streams);
    }
    const gchar* restore_token = nullptr;
    // "&s" borrows the string from `results`, so it is copied into `shared` before the unref
    // below.
    if (g_variant_lookup(*results, "restore_token", "&s", &restore_token)) {
        shared.restore_token = restore_token;
    }
    g_variant_unref(*results);
    if (!found) {
        return unexpected(refused("the system's screen sharing shared no stream"));
    }
    return shared;
}

// The reply's "h" is an index into the descriptor list sent along, not a descriptor.
// `g_unix_fd_list_get` returns a duplicate that the caller then owns, while the list closes its
// own copy when unreffed. Without a list, the error stays null and the text ends in "unknown".
Result<int, PortalFailure> PortalBus::open_pipewire_remote(const std::atomic<bool>& stop) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string refusal = "the system's screen sharing gave no PipeWire connection";
    GUnixFDList* fds = nullptr;
    auto reply =
        call(kPortalPath, kScreencast, "OpenPipeWireRemote",
             g_variant_new("(oa{sv})", session_.handle().c_str(), &options), G_VARIANT_TYPE("(h)"),
             stop, "opening the PipeWire connection", refusal, &fds);
    if (!reply) {
        return unexpected(std::move(reply).error());
    }
    gint32 index = -1;
    g_variant_get(*reply, "(h)", &index);
    g_variant_unref(*reply);
    GError* error = nullptr;
    int fd = -1;
    if (fds != nullptr) {
        fd = g_unix_fd_list_get(fds, index, &error);
        g_object_unref(fds);
    }
    if (fd < 0) {
        return unexpected(refused(refusal + ": " + error_text(error)));
    }
    return fd;
}

void PortalBus::close_session() {
    // Unsubscribed before the Close goes out, so no Closed signal for this session is dispatched
    // afterwards.
    if (closed_subscription_ != 0) {
        g_dbus_connection_signal_unsubscribe(connection_, closed_subscription_);
        closed_subscription_ = 0;
    }
    // No session was created, or it has already ended: there is nothing to close.
    if (session_.handle().empty()) {
        return;
    }
    close_object(session_.handle(), kSession);
    session_.end();
}

// Wakes a blocking iteration in `wait` so it checks the stop flag and the portal's state again;
// without a context there is nothing to wake.
void PortalBus::wake() {
    if (context_ != nullptr) {
        g_main_context_wakeup(context_);
    }
}

}  // namespace tovimar
