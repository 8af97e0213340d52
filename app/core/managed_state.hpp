// The application's shared state, reached from any thread through the application handle.
//
// Each piece is locked on its own and taken only for the moment of a read, a copy or a change;
// no code holds two of these locks at once (the one exception is `Casting::start`, below, which is
// taken before the slot locks and only by starts).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/code_channel.hpp"
#include "app/core/settings.hpp"
#include "core/sender/cast_handle.hpp"

namespace tovimar::app {

// The running cast as the application sees it: three slots, each behind its own lock, all empty
// when no cast runs. A filled `stop` slot is what "a cast runs" means everywhere.
struct Casting {
    std::mutex stop_mutex;
    StopFlag stop;  // the running cast's stop flag
    std::mutex switch_mutex;
    SwitchSlot switch_slot;  // the running cast's switch slot
    std::mutex code_mutex;
    std::shared_ptr<CodeChannel::Sender> code_tx;  // the sending end of its pairing-code channel

    // Held by a start from its "already casting" check until its slots are filled, so two starts
    // at once (the page's and the tray's) give one cast and one "already casting".
    std::mutex start;

    bool running() {
        std::lock_guard lock(stop_mutex);
        return stop != nullptr;
    }
};

// The settings in memory; readers take a copy.
struct SettingsState {
    std::mutex mutex;
    Settings settings;

    Settings copy() {
        std::lock_guard lock(mutex);
        return settings;
    }
};

// What the previous run left behind: the crash text and whether it came from a crash ("panic")
// or from a cast that never ended ("unfinished").
struct PendingCrashReport {
    std::string text;
    std::string kind;
};

struct PendingCrash {
    std::mutex mutex;
    std::optional<PendingCrashReport> report;
};

// One entry of the tray's switch submenu: "monitor" with the index in decimal, or "window" with
// the title. Entry i stands behind the item "switch:i".
struct TraySource {
    std::string kind;
    std::string value;
    bool operator==(const TraySource&) const = default;
};

struct TraySources {
    std::mutex mutex;
    std::vector<TraySource> sources;
};

}  // namespace tovimar::app
