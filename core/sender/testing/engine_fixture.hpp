// A cast against stand-ins for the desktop (scripted capture, scripted sound, a settable screen
// lock) and a real receiver double on loopback, with every wait of the engine shortened.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/capture/testing/fake_picture_capture.hpp"
#include "core/capture/testing/fake_sound_capture.hpp"
#include "core/link/testing/temp_folder.hpp"
#include "core/sender/cast_handle.hpp"
#include "core/sender/testing/event_log.hpp"
#include "core/sender/testing/fake_screen_lock.hpp"
#include "tools/test-receiver/test_receiver.hpp"

namespace tovimar::testing {

class NoKeepAwake : public KeepAwake {};

// The cast's waits, shortened for tests.
inline CastTimings fast_timings() {
    using ms = std::chrono::milliseconds;
    CastTimings t;
    t.first_picture_limit = ms(3000);
    t.first_picture_poll = ms(5);
    t.capture_poll = ms(5);
    t.lost_source_poll = ms(10);
    t.supervisor_poll = ms(20);
    t.lock_watch_period = ms(20);
    t.network_watch_poll = ms(20);
    t.reconnect_step = ms(10);
    t.connect_stop_poll = ms(10);
    t.reconnect_waits = {ms(50), ms(100), ms(100)};
    t.sound_retry_wait = ms(50);
    t.sound_retry_step = ms(10);
    return t;
}

// The picture the fake screen shows: a red 640 x 360 monitor, a green window.
inline FakePicture red_picture() {
    return FakePicture{640, 360, 0, 0x00, 0x00, 0xFF, 0xFF};
}
inline FakePicture green_picture() {
    return FakePicture{320, 240, 0, 0x00, 0xFF, 0x00, 0xFF};
}

class EngineFixture : public ::testing::Test {
  protected:
    EngineFixture() {
        capture->set_monitors({"0: 640x360 @ 60 Hz"});
        capture->set_windows({{"My Notes - Editor", 4242}, {"Music Player", 777}});
    }

    CastConfig config(CaptureSource source = MonitorSource{0}) const {
        CastConfig c;
        c.sender_name = "Test sender";
        c.config_dir = folder.path();
        c.receiver_id = "test-receiver";
        c.source = std::move(source);
        c.receiver_addr = receiver.endpoint();
        c.max_width = 1920;
        c.max_height = 1080;
        c.fps = 30;
        c.bitrate = 2'000'000;
        c.send_audio = false;
        c.codec = CodecPreference::H264Only;
        c.encoder = static_cast<std::uint8_t>(Backend::X264);
        c.timings = fast_timings();
        return c;
    }

    CastPlatform platform() const {
        CastPlatform p;
        p.capture = capture;
        p.sound = sound;
        p.screen_lock = [state = locked] { return std::make_unique<FakeScreenLock>(state); };
        p.keep_awake = [] { return std::make_unique<NoKeepAwake>(); };
        return p;
    }

    CastHandle start(CastConfig c, CodeCallback on_code = nullptr) {
        return start(std::move(c), std::move(on_code), platform());
    }
    CastHandle start(CastConfig c, CodeCallback on_code, CastPlatform with) {
        CastHandle handle =
            start_cast_thread(std::move(c), log.callback(), std::move(on_code), std::move(with));
        started_.push_back(handle.stop);
        return handle;
    }

    // A test that failed half-way leaves its cast running: stop it, and wait until the engine has
    // let go of its stop flag (its last thread has ended) before the fixture goes.
    ~EngineFixture() override {
        for (const StopFlag& stop : started_) {
            request_stop(stop);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (const StopFlag& stop : started_) {
            while (stop.use_count() > 1 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    // Video pictures the receiver decoded so far.
    int decoded() const { return receiver.observations().decoded_pictures; }
    bool wait_decoded(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return receiver.wait_until(
            [count](const test_receiver::Observations& o) { return o.decoded_pictures >= count; },
            limit);
    }

    TempFolder folder;
    std::shared_ptr<FakeCapturePlatform> capture = std::make_shared<FakeCapturePlatform>();
    std::shared_ptr<FakeSoundCapture> sound = std::make_shared<FakeSoundCapture>();
    std::shared_ptr<std::atomic<bool>> locked = std::make_shared<std::atomic<bool>>(false);
    test_receiver::TestReceiver receiver;
    EventLog log;

  private:
    std::vector<StopFlag> started_;
};

}  // namespace tovimar::testing
