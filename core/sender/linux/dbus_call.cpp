/*
 * Builds private D-Bus connections and a few typed queries on them, with authentication and each
 * reply waited for at most the reply timeout. The constructor finds the bus address, opens a
 * private connection, waits for authentication with its own deadline and sends Hello itself. Any
 * failure there leaves the connection null, and every query then returns nothing without touching
 * the bus. Each query builds a method call and hands it to `call`, which blocks for the reply,
 * then unpacks one typed value and releases the reply. The object owns its connection and closes
 * it once, in the destructor; copying is deleted.
 */
#include "core/sender/linux/dbus_call.hpp"

#include <dbus/dbus.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace tovimar {

namespace {

// A reply that does not come within this time is taken as "not there"; so is a bus that has not
// let us in within it.
constexpr int kReplyTimeoutMs = 1000;

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindObject = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// Sends `message` (consumed) and returns the reply, or null on any error.
DBusMessage* call(DBusConnection* connection, DBusMessage* message) {
    // A failed dbus_message_new_method_call gives null, so callers may pass its result straight
    // in, as register_on_bus and bool_call do.
    if (message == nullptr) {
        return nullptr;
    }
    // The error is filled but never read: a timeout, a missing service or an error reply all come
    // back as a null reply.
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(connection, message, kReplyTimeoutMs, &error);
    dbus_message_unref(message);
    dbus_error_free(&error);
    return reply;
}

}  // namespace

// The bus's address from the environment or its usual socket; nothing when there is no bus. The
// session bus is never auto-launched: a cast must not start a bus daemon of its own.
static std::optional<std::string> bus_address(DbusConnection::Bus bus) {
    const char* variable =
        bus == DbusConnection::Bus::System ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
    // An empty variable counts as unset and falls through to the usual socket.
    if (const char* address = std::getenv(variable); address != nullptr && *address != '\0') {
        return std::string(address);
    }
    std::string socket;
    if (bus == DbusConnection::Bus::System) {
        socket = "/run/dbus/system_bus_socket";
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
        socket = std::string(runtime) + "/bus";
    }
    // Only the socket's existence is checked; whether anything listens on it shows later, in
    // authentication.
    if (socket.empty() || access(socket.c_str(), F_OK) != 0) {
        return std::nullopt;
    }
    return "unix:path=" + socket;
}

// Waits until the bus has let us in; false when it did not within the reply time. libdbus's own
// blocking calls wait for this without any limit, so a bus daemon that has hung (stopped, or too
// busy to answer) would hold the cast up for ever.
static bool authenticate(DBusConnection* connection) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, and each read waits only what is left: after 700 ms, the next
    // read waits at most 300 ms.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    while (!dbus_connection_get_is_authenticated(connection)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // dbus_connection_read_write returns false once the connection is closed, which also ends
        // the wait.
        if (left <= 0 || !dbus_connection_read_write(connection, static_cast<int>(left))) {
            return false;
        }
    }
    return true;
}

// The bus's Hello, which every connection sends first, within the reply time (dbus_bus_register
// would wait 25 seconds).
static bool register_on_bus(DBusConnection* connection) {
    DBusMessage* reply =
        call(connection, dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                      DBUS_INTERFACE_DBUS, "Hello"));
    if (reply == nullptr) {
        return false;
    }
    // `name` points into the reply, so it is used before the reply is released; the unique name is
    // set only when the reply parses.
    const char* name = nullptr;
    DBusError error;
    dbus_error_init(&error);
    const bool ok =
        dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) &&
        dbus_bus_set_unique_name(connection, name);
    dbus_error_free(&error);
    dbus_message_unref(reply);
    return ok;
}

DbusConnection::DbusConnection(Bus bus) {
    std::optional<std::string> address = bus_address(bus);
    if (!address) {
        return;
    }
    DBusError error;
    dbus_error_init(&error);
    // A private connection is not shared with other libdbus users, so closing it here and in the
    // destructor affects no one else.
    connection_ = dbus_connection_open_private(address->c_str(), &error);
    dbus_error_free(&error);
    if (connection_ == nullptr) {
        return;
    }
    // A bus that goes away must not end our process.
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    // libdbus requires a private connection to be closed before its last reference is dropped.
    if (!authenticate(connection_) || !register_on_bus(connection_)) {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    }
}

DbusConnection::~DbusConnection() {
    if (connection_ != nullptr) {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
}

// The arguments are appended by address, hence `mode` as a local variable beside the three
// parameters.
std::optional<int> DbusConnection::inhibit(const char* what, const char* who, const char* why) {
    if (connection_ == nullptr) {
        return std::nullopt;
    }
    DBusMessage* message =
        dbus_message_new_method_call(kLogindService, kLogindObject, kLogindManager, "Inhibit");
    const char* mode = "block";
    // When appending fails, `call` never sees the message, so it is released here.
    if (message == nullptr ||
        !dbus_message_append_args(message, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                                  DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode,
                                  DBUS_TYPE_INVALID)) {
        if (message != nullptr) {
            dbus_message_unref(message);
        }
        return std::nullopt;
    }
    DBusMessage* reply = call(connection_, message);
    if (reply == nullptr) {
        return std::nullopt;
    }
    int fd = -1;
    DBusError error;
    dbus_error_init(&error);
    // A Unix fd unpacked by dbus_message_get_args is the caller's own copy and outlives the reply;
    // whoever takes it must close it, as keep_awake's destructor does.
    bool ok = dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
    dbus_error_free(&error);
    dbus_message_unref(reply);
    if (!ok || fd < 0) {
        return std::nullopt;
    }
    return fd;
}

// Properties.Get answers a variant, which dbus_message_get_args cannot open, so the reply is
// walked with iterators; a reply that is not a variant holding a boolean gives nothing.
std::optional<bool> DbusConnection::bool_property(const char* service, const char* object,
                                                  const char* interface, const char* name) {
    if (connection_ == nullptr) {
        return std::nullopt;
    }
    DBusMessage* message =
        dbus_message_new_method_call(service, object, "org.freedesktop.DBus.Properties", "Get");
    if (message == nullptr ||
        !dbus_message_append_args(message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                  DBUS_TYPE_INVALID)) {
        if (message != nullptr) {
            dbus_message_unref(message);
        }
        return std::nullopt;
    }
    DBusMessage* reply = call(connection_, message);
    if (reply == nullptr) {
        return std::nullopt;
    }
    std::optional<bool> value;
    DBusMessageIter iter;
    if (dbus_message_iter_init(reply, &iter) &&
        dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
        DBusMessageIter inner;
        dbus_message_iter_recurse(&iter, &inner);
        if (dbus_message_iter_get_arg_type(&inner) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t flag = FALSE;
            dbus_message_iter_get_basic(&inner, &flag);
            // dbus_bool_t is an integer; comparing with FALSE turns it into a plain bool.
            value = flag != FALSE;
        }
    }
    dbus_message_unref(reply);
    return value;
}

// The call carries no arguments; a reply that is not exactly one boolean gives nothing.
std::optional<bool> DbusConnection::bool_call(const char* service, const char* object,
                                              const char* interface, const char* method) {
    if (connection_ == nullptr) {
        return std::nullopt;
    }
    DBusMessage* reply =
        call(connection_, dbus_message_new_method_call(service, object, interface, method));
    if (reply == nullptr) {
        return std::nullopt;
    }
    dbus_bool_t flag = FALSE;
    DBusError error;
    dbus_error_init(&error);
    bool ok = dbus_message_get_args(reply, &error, DBUS_TYPE_BOOLEAN, &flag, DBUS_TYPE_INVALID);
    dbus_error_free(&error);
    dbus_message_unref(reply);
    if (!ok) {
        return std::nullopt;
    }
    return flag != FALSE;
}

std::optional<std::string> DbusConnection::own_login_session() {
    if (connection_ == nullptr) {
        return std::nullopt;
    }
    DBusMessage* message = dbus_message_new_method_call(kLogindService, kLogindObject,
                                                        kLogindManager, "GetSessionByPID");
    // GetSessionByPID takes its process id as a uint32, hence the cast from pid_t.
    std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    if (message == nullptr ||
        !dbus_message_append_args(message, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID)) {
        if (message != nullptr) {
            dbus_message_unref(message);
        }
        return std::nullopt;
    }
    DBusMessage* reply = call(connection_, message);
    if (reply == nullptr) {
        return std::nullopt;
    }
    const char* path = nullptr;
    DBusError error;
    dbus_error_init(&error);
    bool ok = dbus_message_get_args(reply, &error, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    dbus_error_free(&error);
    std::optional<std::string> session;
    // The path points into the reply, so it is copied into the string before the reply is
    // released.
    if (ok && path != nullptr) {
        session = path;
    }
    dbus_message_unref(reply);
    return session;
}

}  // namespace tovimar
