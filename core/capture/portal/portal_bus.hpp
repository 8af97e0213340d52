// The conversation with the xdg-desktop-portal ScreenCast interface over the session bus.
//
// Every step that may involve the person (CreateSession, SelectSources, Start) answers at once with
// a request object and later with a Response signal on it: 0 done, 1 canceled by the person, 2
// ended otherwise. The request's object path is known before the call (it is built from our unique
// bus name and a handle_token of our own), so the signal is subscribed before the call is made and
// cannot be missed. The waits iterate the GLib main context that was the thread's default when the
// bus was connected; a stop request (`wake`, from any thread) ends a wait at once and closes the
// dialog without waiting for the portal to confirm it.
//
// Bounds: every call and every answer that does not wait for the person (the properties, creating
// the session, the PipeWire connection) has one (kCallTimeout); the answers to SelectSources and
// Start may wait for the person as long as they like. The portal's bus name is watched: when the
// portal that answered goes away, any wait ends at once (kind Unanswered, with a text saying so).
//
// The bus is a private connection of one capture: when it closes, the portal ends the capture's
// session too, whatever else happened. Going, it runs what it left queued on the context it was
// opened on (the connection's end, the last notifications of its watch and subscriptions): each
// would otherwise keep that context, and its descriptor, for as long as the program runs.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/capture/portal/portal_session_state.hpp"
#include "core/common/result.hpp"

namespace tovimar {

// What the portal offers (its properties).
struct ScreencastOffer {
    std::uint32_t version = 0;
    std::uint32_t source_types = 0;  // 1 monitor, 2 window, 4 virtual
    std::uint32_t cursor_modes = 0;  // 1 hidden, 2 embedded, 4 metadata
};

// What SelectSources asks for.
struct ShareRequest {
    std::optional<std::string> restore_token;  // share what this token remembers, without asking
    bool draw_cursor = true;                   // the pointer drawn into the picture, where offered
    bool remember = true;                      // ask for a new token (persist_mode 2)
};

// The portal's SelectSources options for a request and what the portal offers: monitor and window
// where offered, one source, the pointer embedded where offered; the token and persist mode only
// from version 4 on. Returns a floating a{sv} GVariant (the handle_token is added by the caller).
struct SelectOptions {
    std::uint32_t types = 0;
    std::optional<std::uint32_t> cursor_mode;
    std::optional<std::uint32_t> persist_mode;
    std::optional<std::string> restore_token;
};
SelectOptions select_options(const ShareRequest& request, const ScreencastOffer& offer);

// How a step ended without success.
struct PortalFailure {
    enum class Kind {
        Canceled,    // the person canceled the dialog
        Refused,     // the portal answered with an error, or ended the step otherwise
        Unanswered,  // the portal did not answer in time, or went away
        Stopped,     // we stopped waiting (the capture was stopped)
    };
    Kind kind = Kind::Refused;
    std::string text;
};

// What Start shares.
struct SharedStream {
    std::uint32_t node_id = 0;
    std::uint32_t width = 0;  // 0 when the portal does not say
    std::uint32_t height = 0;
    std::optional<std::string> restore_token;
};

class PortalBus {
  public:
    // A private connection to the session bus. Signals are delivered to `context` (the calling
    // thread's default context; null for a bus used only for plain calls, like the probe). A bus
    // that does not let us in within the calls' bound is the portal not answering; `stop` (with
    // a wake-up of `context`) ends the wait, with the text "stopped".
    static Result<std::unique_ptr<PortalBus>, std::string> connect(
        GMainContext* context, const std::atomic<bool>* stop = nullptr);
    ~PortalBus();
    PortalBus(const PortalBus&) = delete;
    PortalBus& operator=(const PortalBus&) = delete;

    // The ScreenCast portal's version, or nothing when the portal does not answer. A plain call,
    // for a bus connected without a context.
    std::optional<std::uint32_t> screencast_version();
    Result<ScreencastOffer, PortalFailure> offer(const std::atomic<bool>& stop);

    Result<void, PortalFailure> create_session(const std::atomic<bool>& stop);
    Result<void, PortalFailure> select_sources(const SelectOptions& options,
                                               const std::atomic<bool>& stop);
    Result<SharedStream, PortalFailure> start(const std::atomic<bool>& stop);
    // The PipeWire connection that sees the shared stream; the caller owns the descriptor.
    Result<int, PortalFailure> open_pipewire_remote(const std::atomic<bool>& stop);

    // Ends the session (the system stops sharing) without waiting for the portal's answer;
    // harmless when there is none.
    void close_session();
    // True once the portal said that the current session ended (the person stopped sharing);
    // false again for each new session.
    bool session_closed() const { return session_.closed(); }
    // True once the portal that answered has left the bus (it ended, or it was restarted).
    bool portal_gone() const { return portal_gone_.load(); }
    // Wakes a wait from another thread (after a stop was requested).
    void wake();
    GMainContext* context() const { return context_; }

  private:
    struct Reply {
        bool arrived = false;
        std::uint32_t code = 2;
        GVariant* results = nullptr;
    };

    // How a wait ended.
    enum class WaitEnd { Done, Stopped, Gone, TimedOut };

    // `home` (owned) is the context the connection was opened on: where it tells of its end.
    PortalBus(GDBusConnection* connection, GMainContext* context, GMainContext* home);
    // Iterates the context until `done` is true, the capture is stopped, the portal goes away or
    // `bound` (when given) has passed.
    template <class Done>
    WaitEnd wait(const Done& done, const std::atomic<bool>& stop,
                 std::optional<std::chrono::milliseconds> bound);
    // A method call of the ScreenCast portal, bounded by kCallTimeout and ended early by a stop or
    // the portal going away (`step` names it in those texts). An error answer is a refusal whose
    // text is `refusal`, then the portal's own words. `fds` receives the descriptors passed back,
    // when wanted.
    Result<GVariant*, PortalFailure> call(const char* path, const char* interface,
                                          const char* method, GVariant* parameters,
                                          const GVariantType* reply_type,
                                          const std::atomic<bool>& stop, const char* step,
                                          const std::string& refusal, GUnixFDList** fds = nullptr);
    // The answer to a step that may ask the person (its Response); `person_asked` false bounds
    // the wait for it too.
    Result<GVariant*, PortalFailure> call_with_request(const char* method, GVariant* parameters,
                                                       const std::string& token,
                                                       const std::atomic<bool>& stop,
                                                       const char* step, bool person_asked);
    // Calls a Close method and does not wait for its answer.
    void close_object(const std::string& path, const char* interface);
    static void on_name_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
    static void on_name_vanished(GDBusConnection*, const gchar*, gpointer data);
    static void on_connection_closed(GDBusConnection*, gboolean, GError*, gpointer data);
    std::string request_path(const std::string& token) const;
    std::string new_token();

    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainContext* home_ = nullptr;
    std::string sender_;  // our unique name as the portal spells it in paths
    PortalSessionState session_;
    guint closed_subscription_ = 0;
    guint name_watch_ = 0;
    bool portal_seen_ = false;  // the portal's name had an owner while we watched
    std::atomic<bool> portal_gone_{false};
    std::uint32_t token_counter_ = 0;
};

}  // namespace tovimar
