// "Choose again" during a cast through the ScreenCast portal on the headless Wayland session
// (scripts/lib/wayland.sh, started by the Wayland stage), where the choice is hard for the cast:
// an output on which nothing moves, so the new session's stream sends no picture, and the cast's
// stream ending while the system's dialog is open. The portal's output chooser logs every
// selection (TOVIMAR_WAYLAND_CHOOSER_LOG) and waits while the hold file exists
// (TOVIMAR_WAYLAND_CHOOSER_HOLD).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "core/capture/testing/wayland_session.hpp"
#include "core/sender/cast_event.hpp"
#include "core/sender/testing/engine_fixture.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using testing::chooser_runs;
using testing::EngineFixture;
using testing::session_variable;
using testing::StillOutput;

// The standard output of a shell command; empty when it could not run.
std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            text.append(buffer, got);
        }
        pclose(pipe);
    }
    return text;
}

// The PipeWire node ids of the portal backend's screen streams, one per shared session.
std::vector<int> portal_streams() {
    const nlohmann::json objects = nlohmann::json::parse(output_of("pw-dump"), nullptr, false);
    std::vector<int> ids;
    if (!objects.is_array()) {
        return ids;
    }
    for (const nlohmann::json& object : objects) {
        const nlohmann::json* props = nullptr;
        if (object.value("type", "") == "PipeWire:Interface:Node" && object.contains("info") &&
            object["info"].contains("props")) {
            props = &object["info"]["props"];
        }
        if (props != nullptr && props->value("node.name", "") == "xdg-desktop-portal-wlr" &&
            props->value("media.class", "") == "Video/Source") {
            ids.push_back(object.value("id", -1));
        }
    }
    return ids;
}

class WaylandSwitch : public EngineFixture {
  protected:
    void SetUp() override {
        if (session_variable("WAYLAND_DISPLAY").empty() ||
            session_variable("TOVIMAR_WAYLAND_CHOOSER_HOLD").empty()) {
            GTEST_FAIL() << "needs the headless Wayland session of scripts/lib/wayland.sh";
        }
        // No remembered choice: every start asks (the chooser answers at once unless held).
        std::ofstream(not_a_folder_) << "a file\n";
    }
    void TearDown() override { std::filesystem::remove(hold_); }

    // A cast of whatever the system shares, through the process's own capture layer.
    CastHandle start_on_session() {
        CastConfig c = config(MonitorSource{0});
        c.share_token_file = not_a_folder_ / "screencast-token";
        c.timings.first_picture_limit = 10s;
        CastPlatform p = platform();
        p.capture = nullptr;  // the platform's own layer: the portal here
        return start(std::move(c), nullptr, std::move(p));
    }

    // The cast's answer to the switch request made after `since` events: "Switched", the text of
    // SwitchFailed, or empty when none came. The portal's dialog and start take as long as the
    // machine's load makes them: the bound is only there for a cast that never answers.
    std::string answer_to_switch(std::size_t since, std::chrono::milliseconds bound = 120s) const {
        std::string answer;
        log.wait_until(
            [&](const std::vector<CastEvent>& events) {
                for (std::size_t i = since; i < events.size(); ++i) {
                    if (std::holds_alternative<cast_event::Switched>(events[i]) ||
                        std::holds_alternative<cast_event::SwitchFailed>(events[i])) {
                        answer = cast_event_text(events[i]);
                        return true;
                    }
                }
                return false;
            },
            bound);
        return answer;
    }

    // The red block of the colour window in the last decoded picture (V far above grey's 128).
    double red_block_v() const {
        auto seen = receiver.observations();
        return seen.last_picture ? seen.last_picture->mean_yuv(860, 375, 40, 40)[2] : -1;
    }

    const std::filesystem::path not_a_folder_ = folder.path() / "not-a-folder";
    const std::filesystem::path hold_ = session_variable("TOVIMAR_WAYLAND_CHOOSER_HOLD");
};

// The person chooses again while nothing moves: the compositor sends the new session no picture
// until the output changes. The choice takes over all the same ("switched"), the cast repeats
// its last picture, and the first change comes through the new session.
TEST_F(WaylandSwitch, AChoiceOnAStillOutputTakesOverBeforeAnythingMoves) {
    StillOutput still;
    still.move();  // until the cast has shown it, however busy the machine
    CastHandle cast = start_on_session();
    ASSERT_TRUE(wait_decoded(decoded() + 3, 20s)) << "nothing was cast";
    const std::size_t moving = log.size();
    still.stand_still();
    ASSERT_TRUE(log.wait_for_event_after(moving, cast_event::Still{true}))
        << "the cast never saw the output stand still";
    const int runs_before = chooser_runs();
    const std::size_t requested = log.size();
    request_switch(cast.switch_slot, MonitorSource{0, true});
    // Nothing moves until the test moves it: however long the portal takes, the take-over comes
    // from the silent stream.
    ASSERT_EQ(answer_to_switch(requested), "Switched")
        << "the choice did not take over while the output stood still";
    EXPECT_EQ(chooser_runs() - runs_before, 1);
    for (int i = 0; i < 100 && portal_streams().size() > 1; ++i) {
        std::this_thread::sleep_for(30ms);  // the portal ends the replaced session's stream
    }
    EXPECT_EQ(portal_streams().size(), 1u) << "the replaced session's stream is still there";
    EXPECT_TRUE(wait_decoded(decoded() + 5, 5s)) << "the last picture is not repeated";
    const int decoded_before = decoded();
    still.move_for_a_moment();
    EXPECT_TRUE(wait_decoded(decoded_before + 10, 10s)) << "the change was not cast";
    EXPECT_GT(red_block_v(), 170) << "the colour window is in the picture";
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(log.count<cast_event::SourceLost>(), 0);
}

// The cast's stream ends (as when the person stops sharing from the system's indicator) while the
// dialog of "Choose again" is open: the dialog stays, and the person's choice is cast, without
// "source lost" and without asking again.
TEST_F(WaylandSwitch, TheStreamEndingWhileTheDialogIsOpenIsReplacedByThePersonsChoice) {
    CastHandle cast = start_on_session();
    ASSERT_TRUE(wait_decoded(decoded() + 3, 20s)) << "nothing was cast";
    const std::vector<int> streams = portal_streams();
    ASSERT_EQ(streams.size(), 1u) << "one portal stream";
    const int runs_before = chooser_runs();

    std::ofstream(hold_) << "";
    request_switch(cast.switch_slot, MonitorSource{0, true});
    bool asked = false;
    for (int i = 0; i < 200 && !asked; ++i) {
        asked = std::filesystem::file_size(hold_) > 0;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(asked) << "the system's dialog never opened";
    ASSERT_FALSE(output_of("pw-cli destroy " + std::to_string(streams.front()) + " 2>&1; echo done")
                     .empty());
    for (int i = 0; i < 100 && !portal_streams().empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(portal_streams().empty()) << "the cast's stream did not end";
    std::this_thread::sleep_for(1s);  // the cast has seen its stream go
    EXPECT_EQ(log.count<cast_event::SourceLost>(), 0) << "lost while the person is asked";

    const std::size_t chosen = log.size();
    std::filesystem::remove(hold_);  // the person chooses
    ASSERT_EQ(answer_to_switch(chosen), "Switched") << "the choice was not cast";
    const int decoded_before = decoded();
    {
        StillOutput still;
        still.move_for_a_moment();  // the new session's first picture, whatever came before
    }
    EXPECT_TRUE(wait_decoded(decoded_before + 10, 10s)) << "the choice's pictures did not come";
    EXPECT_GT(red_block_v(), 170) << "the colour window is in the picture";
    EXPECT_EQ(chooser_runs() - runs_before, 1) << "asked more than once";
    EXPECT_EQ(log.count<cast_event::SourceLost>(), 0);
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->end_reason, "stopped");
}

}  // namespace
}  // namespace tovimar
