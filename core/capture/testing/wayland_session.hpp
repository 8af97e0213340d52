// What the tests on the headless Wayland session (scripts/lib/wayland.sh) read from it and do to
// it: its environment, how many selections the portal's output chooser has run so far (one line
// each in TOVIMAR_WAYLAND_CHOOSER_LOG), which is how a test sees whether the system asked the
// person, and an output that stands still.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tovimar::testing {

// The variable's value; empty when it is not set.
inline std::string session_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

inline int chooser_runs() {
    std::ifstream log(session_variable("TOVIMAR_WAYLAND_CHOOSER_LOG"));
    int lines = 0;
    for (std::string line; std::getline(log, line);) {
        ++lines;
    }
    return lines;
}

// While it lives, the session's colour window stands still, and the whole output with it.
//
// The wlroots portal backend copies the output only when it changed since its last copy (for any
// session): a session started on an output that has not changed since the previous one gets no
// picture until something moves. So the output moves before a cast that needs a picture, as after
// anything the person did, and then stands still.
//
// How long the compositor takes to show a movement depends on the machine's load: a test that
// needs the movement shown moves the output (`move`) until it sees what it needs (the cast's
// first picture), then stands it still (`stand_still`).
class StillOutput {
  public:
    StillOutput() : file_(session_variable("TOVIMAR_WAYLAND_DIR") + "/colour-window.still") {
        stand_still();
        settle();
    }
    ~StillOutput() { std::filesystem::remove(file_); }

    // The output moves from now on, until `stand_still`.
    void move() { std::filesystem::remove(file_); }
    void stand_still() { std::ofstream(file_) << "still\n"; }

    // Moves for a moment (as far as a busy machine lets it), then stands still.
    void move_for_a_moment() {
        move();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stand_still();
        settle();
    }

  private:
    static void settle() {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(300));  // the last moving frame is shown
    }
    std::filesystem::path file_;
};

}  // namespace tovimar::testing
