// A cast against a receiver double that misbehaves on purpose: scripted or noisy pictures, no
// sound, the screen never locked, every wait of the engine shortened (the reconnection waits keep
// their count of ten), and a log of the events that a test can wait on.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/capture/testing/fake_picture_capture.hpp"
#include "core/capture/testing/fake_sound_capture.hpp"
#include "core/link/testing/temp_folder.hpp"
#include "core/sender/cast_handle.hpp"
#include "core/sender/lock_watch.hpp"
#include "core/sender/testing/event_log.hpp"
#include "core/sender/testing/fake_screen_lock.hpp"
#include "core/sender/testing/noisy_screen.hpp"
#include "tools/test-receiver/test_receiver.hpp"

namespace tovimar::testing {

using namespace std::chrono_literals;

class AwakeAnyway : public KeepAwake {};

// The threads of this process now.
inline int thread_count() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(tasks);
    }
    return count;
}

// The names of this process's threads, for a message about threads left behind.
inline std::string thread_names() {
    std::string names;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names += name + " ";
        }
        closedir(tasks);
    }
    return names;
}

// The engine's waits, shortened; ten reconnection waits of 20 ms.
inline CastTimings short_timings() {
    using ms = std::chrono::milliseconds;
    CastTimings t;
    t.first_picture_limit = ms(5000);
    t.first_picture_poll = ms(5);
    t.capture_poll = ms(5);
    t.lost_source_poll = ms(10);
    t.supervisor_poll = ms(20);
    t.lock_watch_period = ms(50);
    t.network_watch_poll = ms(20);
    t.reconnect_step = ms(10);
    t.connect_stop_poll = ms(10);
    t.reconnect_waits = std::vector<ms>(10, ms(20));
    t.sound_retry_wait = ms(50);
    t.sound_retry_step = ms(10);
    return t;
}

inline FakePicture grey_picture() {
    return FakePicture{640, 360, 0, 0x60, 0x70, 0x80, 0xFF};
}

class NetworkFaultTest : public ::testing::Test {
  protected:
    NetworkFaultTest() { capture->set_monitors({"0: 640x360 @ 60 Hz"}); }

    // A steady stream of pictures for `seconds` from the fake screen.
    void script_pictures(int seconds = 60) {
        capture->script(MonitorSource{0},
                        FakeCaptureScript().pictures(0ms, 20ms, seconds * 50, grey_picture()));
    }

    CastConfig config() const {
        CastConfig c;
        c.sender_name = "Test sender";
        c.config_dir = folder.path();
        c.receiver_id = "test-receiver";
        c.source = MonitorSource{0};
        c.receiver_addr = receiver->endpoint();
        c.fps = 30;
        c.bitrate = 2'000'000;
        c.send_audio = false;
        c.codec = CodecPreference::H264Only;
        c.encoder = static_cast<std::uint8_t>(Backend::X264);
        c.timings = short_timings();
        return c;
    }

    CastPlatform platform(std::shared_ptr<CapturePlatform> screen = nullptr) const {
        CastPlatform p;
        p.capture = screen ? std::move(screen) : capture;
        p.sound = std::make_shared<FakeSoundCapture>();
        p.screen_lock = [] {
            return std::make_unique<FakeScreenLock>(std::make_shared<std::atomic<bool>>(false));
        };
        p.keep_awake = [] { return std::make_unique<AwakeAnyway>(); };
        return p;
    }

    CastHandle start(CastConfig c, std::shared_ptr<CapturePlatform> screen = nullptr) {
        return start_cast_thread(std::move(c), events.callback(), nullptr, platform(screen));
    }

    bool wait_receiver(const std::function<bool(const test_receiver::Observations&)>& condition,
                       std::chrono::milliseconds limit = 10s) {
        return receiver->wait_until(condition, limit);
    }
    bool wait_video_frames(std::size_t count, std::chrono::milliseconds limit = 10s) {
        return wait_receiver([count](const auto& o) { return o.video.size() >= count; }, limit);
    }

    // Stops the cast and returns its result with the time the result took to come.
    std::pair<CastResult, std::chrono::steady_clock::duration> stop_and_join(CastHandle cast) {
        auto asked = std::chrono::steady_clock::now();
        request_stop(cast.stop);
        CastResult result = join_cast_thread(std::move(cast));
        return {std::move(result), std::chrono::steady_clock::now() - asked};
    }

    TempFolder folder;
    std::shared_ptr<FakeCapturePlatform> capture = std::make_shared<FakeCapturePlatform>();
    std::unique_ptr<test_receiver::TestReceiver> receiver =
        std::make_unique<test_receiver::TestReceiver>();
    EventLog events;
};

}  // namespace tovimar::testing
