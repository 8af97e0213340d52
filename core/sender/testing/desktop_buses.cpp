/*
 * Starts private D-Bus daemons and test doubles as child processes, and sets environment variables
 * for a scope. PrivateBus::start writes a bus configuration into the object's folder, spawns
 * dbus-daemon on it and keeps the address the daemon prints. ServiceDouble::start passes that
 * address to the double and waits for its "ready" line. Commands and waits then go through
 * wait_for, which keeps lines it skipped in unread_ for later calls. ScopedVariable remembers the
 * earlier value of a variable and puts it back when it is destroyed.
 */
#include "core/sender/testing/desktop_buses.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>

namespace tovimar::testing {

namespace {

using namespace std::chrono_literals;

// A bus like the desktop's, with no service that could be started on demand: what is not running
// is not there.
std::string bus_configuration(PrivateBus::Kind kind, const std::string& socket) {
    return std::string(
               R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)") +
           (kind == PrivateBus::Kind::System ? "system" : "session") + R"(</type>
  <listen>unix:path=)" +
           socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(Kind kind) {
    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    const std::string config = (bus->folder_.path() / "bus.conf").string();
    // The temporary ofstream is closed at the end of this statement, so the file is complete
    // before the daemon reads it.
    std::ofstream(config) << bus_configuration(kind, (bus->folder_.path() / "bus.socket").string());
    // --nofork keeps the daemon itself as this child, so its pid is the one hang() signals;
    // --print-address writes the address that is read below.
    bus->daemon_ = xtest::ChildProcess::spawn({"dbus-daemon", "--config-file=" + config, "--nofork",
                                               "--nopidfile", "--nosyslog", "--print-address"});
    if (!bus->daemon_) {
        return nullptr;
    }
    // The address is printed once the daemon listens.
    std::optional<std::string> address = bus->daemon_->read_line(10s);
    // A timeout or an empty line counts as failure; returning nullptr destroys the bus together
    // with its daemon_ object.
    if (!address || address->empty()) {
        return nullptr;
    }
    bus->address_ = *address;
    return bus;
}

// The body runs before the members are destroyed, so a stopped daemon is resumed before daemon_ is
// released.
PrivateBus::~PrivateBus() {
    if (hung_ && daemon_) {
        kill(daemon_->pid(), SIGCONT);
    }
}

// daemon_ is never null here, because start returns a bus only after the spawn succeeded.
void PrivateBus::hang() {
    kill(daemon_->pid(), SIGSTOP);
    hung_ = true;
}

std::unique_ptr<ServiceDouble> ServiceDouble::start(const PrivateBus& bus,
                                                    std::vector<std::string> arguments) {
    // The service name comes first, then the address, then the rest: {"svc", "opt"} becomes
    // {program, "svc", address, "opt"}. at(0) throws std::out_of_range when arguments is empty.
    std::vector<std::string> argv{TOVIMAR_BUS_DOUBLE, arguments.at(0), bus.address()};
    argv.insert(argv.end(), arguments.begin() + 1, arguments.end());
    std::unique_ptr<ServiceDouble> service(new ServiceDouble());
    service->process_ = xtest::ChildProcess::spawn(argv);
    if (!service->process_ || !service->wait_for("ready")) {
        return nullptr;
    }
    return service;
}

// Lines already buffered are searched first, and only then is one more line read with the time
// that is left. For example, with buffered "event" and "ok", wait_for("ok") returns "ok" and
// leaves "event" for a later call.
std::optional<std::string> ServiceDouble::wait_for(const std::string& prefix,
                                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto line = unread_.begin(); line != unread_.end(); ++line) {
            // This is a starts-with test; an empty prefix matches any line.
            if (line->rfind(prefix, 0) == 0) {
                std::string found = std::move(*line);
                // The function returns right after the erase, so the invalidated iterator is never
                // used again.
                unread_.erase(line);
                return found;
            }
        }
        // The remaining time is worked out again on each round, so non-matching lines do not
        // stretch the total wait beyond limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        std::optional<std::string> line = process_->read_line(left);
        if (!line) {
            return std::nullopt;
        }
        unread_.push_back(std::move(*line));
    }
}

bool ServiceDouble::command(const std::string& line) {
    // The && means nothing is awaited when the write fails.
    return process_->write_line(line) && wait_for("ok").has_value();
}

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // A null result means the variable was unset, so before_ stays empty and the destructor unsets
    // it again.
    if (const char* old = getenv(name_.c_str())) {
        before_ = old;
    }
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedVariable::~ScopedVariable() {
    if (before_) {
        setenv(name_.c_str(), before_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace tovimar::testing
