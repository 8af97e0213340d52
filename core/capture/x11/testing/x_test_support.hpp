// What the X11 capture tests need around them: windows of other processes, an X server of their
// own when a test needs a window manager or changes the screen's layout, and unique names so that
// tests running in parallel on the shared display never see each other's windows.
//
// Every process started here is ended by its process id when its owner goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovimar::xtest {

// A child process with its standard input and output connected to us.
class ChildProcess {
  public:
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& extra_env = {});
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool write_line(const std::string& line);
    // One line of its output, without the newline; nothing when none came in time.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Ends it (SIGTERM, then SIGKILL) and waits for it.
    void end();

  private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffered_;
};

// A window shown by a helper process (see test_window_main.cpp for its arguments).
class TestWindow {
  public:
    // Starts the helper and waits until its window is shown; nothing when it failed.
    static std::unique_ptr<TestWindow> open(const std::string& display,
                                            const std::vector<std::string>& arguments);

    unsigned long id() const { return id_; }
    pid_t pid() const { return process_->pid(); }
    // Sends a command ("color 00ff00", "resize 300 200", "destroy") and waits for its "ok".
    bool command(const std::string& text);

  private:
    std::unique_ptr<ChildProcess> process_;
    unsigned long id_ = 0;
};

// An Xvfb of the test's own, optionally with the jwm window manager on it.
class PrivateXServer {
  public:
    static std::unique_ptr<PrivateXServer> start(const std::string& screen = "1280x720x24",
                                                 bool window_manager = false);
    ~PrivateXServer();

    const std::string& name() const { return name_; }  // ":N"
    // Runs a command with DISPLAY pointing at this server; true when it exits with 0.
    bool run(const std::vector<std::string>& argv) const;
    // Switches the screen's output to a 60 Hz mode of width × height (made when missing), as a
    // user's display settings do: the screen, its root window and its monitor change size together.
    // Without `dark`, in one step with the server held, as xrandr does; with it, step by step with
    // the server free, as other display tools do: the output is switched off, the screen takes its
    // new size, and after `dark` the output comes back in the new mode. Xvfb's largest size is the
    // one it started with, so start it at the largest a test needs.
    bool set_screen_size(std::uint32_t width, std::uint32_t height,
                         std::optional<std::chrono::milliseconds> dark = std::nullopt) const;
    // Splits a 1280x720 screen into two monitors side by side: "left" on the screen's output,
    // then "right", a virtual one.
    bool split_into_halves() const;

  private:
    PrivateXServer() = default;
    pid_t server_pid_ = -1;
    pid_t manager_pid_ = -1;
    std::string name_;
    std::string work_dir_;
};

// "{base} {process id}-{counter}": unique among all tests running at once.
std::string unique_title(const std::string& base);

// The shared display of the test run ($DISPLAY), or nothing.
std::optional<std::string> shared_display();

// Path of the window helper program.
std::string test_window_program();

}  // namespace tovimar::xtest
