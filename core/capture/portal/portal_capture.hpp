// One capture through the ScreenCast portal, on a thread of its own.
//
// The thread asks the portal to share (CreateSession, SelectSources, Start: on a desktop the
// system's dialog asks the person, unless a remembered permission is restored), opens the
// PipeWire stream the portal shares and hands its pictures to the handler until it is stopped or
// the sharing ends. `start` returns at once, so a dialog that waits for the person never blocks
// the engine, and `stop` ends the capture at any point, closing an open dialog too.
//
// Remembering: with a token file, SelectSources asks the portal to remember the choice
// (persist_mode 2) and sends the file's token, and the new token from Start replaces it. When the
// portal refuses a selection or start that carried the token (one it finds malformed fails the
// selection), the selection runs once more without it. The file is never removed or emptied
// here, whatever fails (a portal that does not answer, a backend that is down, a token the portal
// ignores): only a new token replaces it. `choose_again` leaves the token out, so the person
// chooses anew.
//
// Ends: the person canceling the dialog, the portal refusing, not answering in time (every step
// but the dialog has a bound) or going away while it is asked, is the capture's failure; the
// sharing ending later (stopped from the system's indicator, the shared window closed) is the
// captured item going away (the handler's closed flag). The portal session is closed when the
// capture ends, whatever the reason.
#pragma once

#include <glib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "core/capture/capture_outcome.hpp"
#include "core/capture/picture_capture.hpp"

namespace tovimar {

struct PortalCaptureRequest {
    bool choose_again = false;               // leave the remembered choice out
    bool draw_cursor = true;                 // the pointer drawn into the picture, where offered
    std::filesystem::path share_token_file;  // empty: nothing remembered
    std::chrono::nanoseconds frame_interval{0};  // the cast's (CaptureSettings); 0: none
};

class PortalCapture final : public RunningCapture {
  public:
    static Result<std::unique_ptr<PortalCapture>, CaptureError> start(CaptureHandler handler,
                                                                      PortalCaptureRequest request);
    ~PortalCapture() override;

    void stop() override;
    bool ended() const override { return outcome_.ended(); }
    std::optional<CaptureError> failure() const override { return outcome_.failure(); }
    bool asking_person() const override { return asking_.load(); }
    std::optional<FrameExtent> silent_size() const override;

  private:
    PortalCapture(CaptureHandler handler, PortalCaptureRequest request);
    std::optional<CaptureError> run();

    CaptureHandler handler_;
    const PortalCaptureRequest request_;
    GMainContext* context_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> asking_{false};
    std::atomic<std::uint64_t> silent_size_{0};  // the stream's, width << 32 | height; 0: none
    CaptureOutcome outcome_;
    std::thread thread_;
};

}  // namespace tovimar
