// The conversation with the xdg-desktop-portal ScreenCast interface over the session bus.
//
// Every step that may involve the person (CreateSession, SelectSources, Start) answers at once with
// a request object and later with a Response signal on it: 0 done, 1 canceled by the person, 2
// ended otherwise. The request's object path is known before the call (it is built from our unique
// bus name and a handle_token of our own), so the signal is subscribed before the call is made and
// cannot be missed. The waits iterate the GLib main context that was the thread's default when the
// bus was connected; a stop request (`wake`, from any thread) ends a wait at once and closes the
// dialog.
//
// The bus is a private connection of one capture: when it closes, the portal ends the capture's
// session too, whatever else happened.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
        Canceled,  // the person canceled the dialog
        Refused,   // the portal answered with an error, or ended the step otherwise
        Stopped,   // we stopped waiting (the capture was stopped)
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
    // thread's default context; null for a bus used only for plain calls, like the probe).
    static Result<std::unique_ptr<PortalBus>, std::string> connect(GMainContext* context);
    ~PortalBus();
    PortalBus(const PortalBus&) = delete;
    PortalBus& operator=(const PortalBus&) = delete;

    // The ScreenCast portal's version, or nothing when the portal does not answer.
    std::optional<std::uint32_t> screencast_version();
    Result<ScreencastOffer, PortalFailure> offer();

    Result<void, PortalFailure> create_session(const std::atomic<bool>& stop);
    Result<void, PortalFailure> select_sources(const SelectOptions& options,
                                               const std::atomic<bool>& stop);
    Result<SharedStream, PortalFailure> start(const std::atomic<bool>& stop);
    // The PipeWire connection that sees the shared stream; the caller owns the descriptor.
    Result<int, PortalFailure> open_pipewire_remote();

    // Ends the session (the system stops sharing); harmless when there is none.
    void close_session();
    // True once the portal said that the session ended (the person stopped sharing).
    bool session_closed() const { return session_closed_.load(); }
    // Wakes a wait from another thread (after a stop was requested).
    void wake();
    GMainContext* context() const { return context_; }

  private:
    struct Reply {
        bool arrived = false;
        std::uint32_t code = 2;
        GVariant* results = nullptr;
    };

    PortalBus(GDBusConnection* connection, GMainContext* context);
    Result<GVariant*, PortalFailure> call_with_request(const char* method, GVariant* parameters,
                                                       const std::string& token,
                                                       const std::atomic<bool>& stop,
                                                       const char* step);
    std::string request_path(const std::string& token) const;
    std::string new_token();

    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = nullptr;
    std::string sender_;  // our unique name as the portal spells it in paths
    std::string session_handle_;
    guint closed_subscription_ = 0;
    std::atomic<bool> session_closed_{false};
    std::uint32_t token_counter_ = 0;
};

}  // namespace tovimar
