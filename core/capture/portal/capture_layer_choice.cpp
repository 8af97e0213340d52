/*
 * Chooses between the X11 and ScreenCast portal capture layers from the environment and, in a
 * Wayland session, from a probe of the portal. choose_capture_layer_once makes one decision: a
 * forced layer, X11 outside Wayland or without a probe, and the portal when the probe answers.
 * When the probe gives no answer, it makes a provisional choice marked not final.
 * CaptureLayerChooser keeps its choice, runs the probe on a detached thread that shares the
 * probing state with it, and probes again once a provisional choice is older than
 * probe_again_after.
 */
#include "core/capture/portal/capture_layer_choice.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "core/capture/portal/portal_bus.hpp"

namespace tovimar {

CaptureLayerSignals CaptureLayerSignals::from_environment() {
    CaptureLayerSignals signals;
    if (const char* forced = std::getenv("TOVIMAR_CAPTURE")) {
        signals.forced = forced;
    }
    if (const char* type = std::getenv("XDG_SESSION_TYPE")) {
        signals.session_type = type;
    }
    // An empty value counts as unset, so an empty DISPLAY does not mark an X display.
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    signals.wayland_display = set("WAYLAND_DISPLAY");
    signals.x_display = set("DISPLAY");
    return signals;
}

CaptureLayerChoice choose_capture_layer_once(const CaptureLayerSignals& signals,
                                             const ScreencastProbe& probe) {
    if (signals.forced == "x11") {
        return {CaptureLayer::X11, true};
    }
    if (signals.forced == "portal") {
        return {CaptureLayer::Portal, true};
    }
    // Either the session type or a Wayland display variable marks a Wayland session.
    const bool wayland = signals.session_type == "wayland" || signals.wayland_display;
    if (!wayland || !probe) {
        return {CaptureLayer::X11, true};
    }
    if (probe()) {
        return {CaptureLayer::Portal, true};
    }
    // No answer from the portal: X11 when an X display is at hand, the portal otherwise, marked
    // not final so that the chooser asks again later.
    return {signals.x_display ? CaptureLayer::X11 : CaptureLayer::Portal, false};
}

CaptureLayerChooser::CaptureLayerChooser(std::function<CaptureLayerSignals()> signals,
                                         ScreencastProbe probe,
                                         std::chrono::milliseconds probe_again_after,
                                         std::function<Clock::time_point()> now)
    : signals_(std::move(signals)),
      probe_(std::move(probe)),
      probe_again_after_(probe_again_after),
      now_(std::move(now)) {}

CaptureLayer CaptureLayerChooser::current(const std::function<bool()>& stopped) {
    using namespace std::chrono_literals;
    // One mutex guards the probing state; the probe thread holds its own copy of probing_, so it
    // reaches that state even after the chooser is gone.
    std::unique_lock lock(probing_->mutex);
    while (true) {
        if (probing_->answer) {
            // A finished probe's answer is taken once and timed from now.
            choice_ = std::exchange(probing_->answer, std::nullopt);
            chosen_at_ = now_();
        }
        // A final choice holds for good; a provisional one holds only until probe_again_after has
        // passed, and after that the next call probes again.
        if (choice_ && (choice_->final || now_() - chosen_at_ < probe_again_after_)) {
            return choice_->layer;
        }
        if (!probing_->running) {
            const CaptureLayerSignals signals = signals_();
            const bool wayland = signals.session_type == "wayland" || signals.wayland_display;
            // Nothing to probe: decide here and loop, and the loop then returns that final choice.
            if (signals.forced || !wayland || !probe_) {
                choice_ = choose_capture_layer_once(signals, probe_);
                chosen_at_ = now_();
                continue;
            }
            // The layer returned when stopped ends the wait before any choice exists.
            without_answer_ = signals.x_display ? CaptureLayer::X11 : CaptureLayer::Portal;
            probing_->running = true;
            try {
                std::thread([probing = probing_, signals, probe = probe_] {
                    CaptureLayerChoice answer = choose_capture_layer_once(signals, probe);
                    std::lock_guard done_lock(probing->mutex);
                    probing->answer = answer;
                    probing->running = false;
                    probing->done.notify_all();
                }).detach();
            } catch (const std::system_error&) {
                // No thread could be made, so the probe runs on this thread with the lock held.
                probing_->running = false;
                choice_ = choose_capture_layer_once(signals, probe_);  // here, then
                chosen_at_ = now_();
                continue;
            }
        }
        // stopped is checked at least every 20 ms, and sooner when the probe thread notifies.
        if (stopped && stopped()) {
            return choice_ ? choice_->layer : without_answer_;
        }
        probing_->done.wait_for(lock, 20ms);
    }
}

// Gives nullopt when no bus connection can be made, otherwise whatever the bus reports as the
// ScreenCast version; the choice counts the portal as present only when a value comes back.
std::optional<std::uint32_t> probe_screencast_portal() {
    auto bus = PortalBus::connect(nullptr);
    if (!bus) {
        return std::nullopt;
    }
    return (*bus)->screencast_version();
}

}  // namespace tovimar
