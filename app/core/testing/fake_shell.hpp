// FakeShell: a ShellPort for tests that records what the application asked of its window shell,
// with a window whose state a test sets. Thread-safe; `wait_for_status` lets a test wait for the
// page's "status" events of a cast.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/shell_port.hpp"

namespace tovimar::app::testing {

class FakeShell : public ShellPort {
  public:
    struct Emitted {
        std::string event;
        nlohmann::ordered_json payload;
    };

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        if (on_emit) {
            on_emit(event, payload);
        }
        record("emit:" + std::string(event) + ":" + payload.dump());
        std::lock_guard lock(mutex_);
        emitted_.push_back({std::string(event), payload});
        changed_.notify_all();
    }
    void post_to_main(std::function<void()> work) override {
        record("post");
        work();
    }
    void show_main_window() override {
        record("show");
        std::lock_guard lock(mutex_);
        visible = true;
        minimised = false;
    }
    bool main_window_exists() override { return window_exists; }
    bool main_window_visible() override { return visible; }
    bool main_window_minimised() override { return minimised; }
    void minimise_main_window() override {
        record("minimise");
        minimised = true;
    }
    bool has_tray() override { return tray; }
    void refresh_tray() override { record("refresh_tray"); }
    void relabel_tray(TrayLanguage language) override {
        record(language == TrayLanguage::Chinese ? "relabel:zh" : "relabel:en");
    }
    void quit(int exit_status) override { record("quit:" + std::to_string(exit_status)); }

    // Everything asked, in order ("show", "minimise", "emit:status:{...}", "refresh_tray", ...).
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Emitted> emitted() const {
        std::lock_guard lock(mutex_);
        return emitted_;
    }
    // The "kind" of every "status" event so far.
    std::vector<std::string> status_kinds() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> kinds;
        for (const Emitted& e : emitted_) {
            if (e.event == "status") {
                kinds.push_back(e.payload.value("kind", ""));
            }
        }
        return kinds;
    }
    // Waits until a "status" event of this kind has come; its payload, or null after the limit.
    nlohmann::ordered_json wait_for_status(const std::string& kind,
                                           std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        nlohmann::ordered_json found;
        changed_.wait_for(lock, limit, [&] {
            for (const Emitted& e : emitted_) {
                if (e.event == "status" && e.payload.value("kind", "") == kind) {
                    found = e.payload;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        emitted_.clear();
    }

    // Called first by every emit (set it before the code under test runs).
    std::function<void(std::string_view, const nlohmann::ordered_json&)> on_emit;

    // The window and tray as the test wants them.
    std::atomic<bool> window_exists{true};
    std::atomic<bool> visible{true};
    std::atomic<bool> minimised{false};
    std::atomic<bool> tray{true};

  private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::vector<Emitted> emitted_;
};

}  // namespace tovimar::app::testing
