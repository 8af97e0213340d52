// The programs the sound capture tests and benchmark listen to, started and ended by process id:
// tone-player children (a sine of a chosen frequency, optionally behind an X window) and a private
// PulseAudio server that a test can take away or rearrange without disturbing other tests.
//
// Children are forked with everything prepared beforehand, so the child only execs; each dies with
// the test process (a detached player ends by itself after its --seconds).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovimar::pulse::testing {

// A tone-player started for one test and ended by its process id.
class TonePlayer {
  public:
    // `args` are tone-player's own (see tools/tone-player). `detached`: the player is re-parented
    // away from the test process, as any other program on the desktop would be, so a screen capture
    // does not count it as ours.
    explicit TonePlayer(std::vector<std::string> args, bool detached = false);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // 0 when the player could not be started.
    std::uint32_t pid() const { return pid_ > 0 ? static_cast<std::uint32_t>(pid_) : 0; }

  private:
    pid_t pid_ = -1;
    bool detached_;
};

// The arguments of a plain tone.
std::vector<std::string> tone(int hertz);

// A PulseAudio server of the test's own, on a socket in a fresh folder, with two null sinks:
// "private_null" (the default) and "private_other".
class PrivateSoundServer {
  public:
    PrivateSoundServer();
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    std::string address() const { return "unix:" + socket_; }
    // True once the server answers, false when `limit` passed first.
    bool wait_until_ready(std::chrono::milliseconds limit) const;
    // Runs pactl against this server; its output, or nothing when it failed.
    std::optional<std::string> pactl(const std::string& arguments) const;
    // Ends the server at once (as a crash would).
    void stop();

  private:
    std::string dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

}  // namespace tovimar::pulse::testing
