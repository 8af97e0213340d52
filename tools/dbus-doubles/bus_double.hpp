// The part every service double shares: one connection to a bus given by its address, the
// well-known name owned on it, and a loop that hands each method call to the service and answers
// what the service returns. Lines on standard output tell the test what happened ("ready" once the
// name is owned); lines on standard input change the service's answers; the end of standard input
// ends the double.
#pragma once

#include <dbus/dbus.h>

#include <string>
#include <vector>

namespace tovimar::bus_double {

// One service played on the bus.
class Service {
  public:
    virtual ~Service() = default;
    // The well-known name the service owns.
    virtual const char* name() const = 0;
    // The reply to `call` (owned by the caller), or null to send none (a service that hangs).
    virtual DBusMessage* answer(DBusMessage* call) = 0;
    // A line from standard input; false when the service does not know it.
    virtual bool command(const std::string& line) = 0;
    // Descriptors the loop watches for the service; `closed` is told when one ends (EOF or
    // hang-up).
    virtual std::vector<int> watched() const { return {}; }
    virtual void closed(int /*fd*/) {}
};

// Writes one line to standard output at once.
void tell(const std::string& line);

// An error reply to `call`.
DBusMessage* error_reply(DBusMessage* call, const char* name, const std::string& text);

// Connects to `address`, owns the service's name, says "ready" and serves until standard input
// ends. The exit status for main().
int serve(const std::string& address, Service& service);

}  // namespace tovimar::bus_double
