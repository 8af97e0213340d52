// A few blocking D-Bus calls the engine makes to logind and the desktop's screen saver, over a
// private connection of their own. Platform code only: it turns D-Bus replies into plain values.
// Every wait is bounded (a second), also the bus's own welcome: a bus or a service that has hung
// costs the cast a second per call, never the cast itself.
#pragma once

#include <optional>
#include <string>

typedef struct DBusConnection DBusConnection;

namespace tovimar {

class DbusConnection {
  public:
    enum class Bus { System, Session };

    // Connects to the bus; an object that is not connected() when the bus is not there.
    explicit DbusConnection(Bus bus);
    ~DbusConnection();
    DbusConnection(const DbusConnection&) = delete;
    DbusConnection& operator=(const DbusConnection&) = delete;

    bool connected() const { return connection_ != nullptr; }

    // logind's Inhibit(what, who, why, "block"): the lock's file descriptor, or nothing.
    std::optional<int> inhibit(const char* what, const char* who, const char* why);

    // A boolean property (org.freedesktop.DBus.Properties.Get), or nothing.
    std::optional<bool> bool_property(const char* service, const char* object,
                                      const char* interface, const char* name);

    // A method without arguments that answers one boolean, or nothing.
    std::optional<bool> bool_call(const char* service, const char* object, const char* interface,
                                  const char* method);

    // logind's object path of the session this process runs in, or nothing.
    std::optional<std::string> own_login_session();

  private:
    DBusConnection* connection_ = nullptr;
};

}  // namespace tovimar
