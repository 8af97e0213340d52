// The desktop's message buses for the tests of the platform's keep-awake locks and screen-lock
// probe: a D-Bus daemon of the test's own on a socket in a fresh folder, and the service doubles of
// tools/dbus-doubles (logind, the screen saver) on it. Every process is ended by its id when its
// object goes; a double also ends by itself when the test process goes (its input closes).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/x11/testing/x_test_support.hpp"
#include "core/link/testing/temp_folder.hpp"

namespace tovimar::testing {

class PrivateBus {
  public:
    enum class Kind { System, Session };

    // Starts the daemon and waits until it gives its address; nothing when it could not start.
    static std::unique_ptr<PrivateBus> start(Kind kind);
    ~PrivateBus();

    const std::string& address() const { return address_; }
    // Stops the daemon (SIGSTOP), as a bus that has hung: the system still accepts connections to
    // its socket, and nothing answers on them. It is woken before it is ended.
    void hang();

  private:
    PrivateBus() = default;
    TempFolder folder_;
    std::unique_ptr<xtest::ChildProcess> daemon_;
    std::string address_;
    bool hung_ = false;
};

// One tovimar-bus-double on a private bus.
class ServiceDouble {
  public:
    // Starts it with `arguments` (the service and its options, without the address) and waits
    // until it owns its name; nothing when it did not.
    static std::unique_ptr<ServiceDouble> start(const PrivateBus& bus,
                                                std::vector<std::string> arguments);

    // The first line not taken yet that starts with `prefix` (skipped lines stay for later calls);
    // nothing when none came within `limit`.
    std::optional<std::string> wait_for(const std::string& prefix,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Sends a command ("locked yes", "active no") and waits until the double took it.
    bool command(const std::string& line);

  private:
    ServiceDouble() = default;
    std::unique_ptr<xtest::ChildProcess> process_;
    std::deque<std::string> unread_;
};

// Sets (or, with nothing, unsets) an environment variable for the object's life.
class ScopedVariable {
  public:
    ScopedVariable(std::string name, const std::optional<std::string>& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    std::string name_;
    std::optional<std::string> before_;
};

}  // namespace tovimar::testing
