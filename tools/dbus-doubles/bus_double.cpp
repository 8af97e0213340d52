#include "tools/dbus-doubles/bus_double.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace tovimar::bus_double {

namespace {

// How long one turn of the loop waits for the bus before it looks at its other descriptors.
constexpr int kTurnMs = 20;

// A private connection must be closed before its last unref, which is done on each failure path
// here and at the end of serve.
DBusConnection* connect(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection != nullptr && !dbus_bus_register(connection, &error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        connection = nullptr;
    }
    if (connection == nullptr) {
        std::cerr << "bus double: cannot connect to " << address << ": "
                  << (error.message != nullptr ? error.message : "unknown error") << "\n";
    }
    dbus_error_free(&error);
    return connection;
}

bool own(DBusConnection* connection, const char* name) {
    DBusError error;
    dbus_error_init(&error);
    // DO_NOT_QUEUE makes the request fail at once when another client owns the name, instead of
    // waiting in line for it.
    const int owned = dbus_bus_request_name(connection, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::cerr << "bus double: cannot own " << name << ": "
                  << (error.message != nullptr ? error.message : "taken") << "\n";
    }
    dbus_error_free(&error);
    return owned == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
}

// Reads what standard input has; false at its end.
bool read_commands(std::string& pending, Service& service) {
    char buffer[256];
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
        return false;
    }
    pending.append(buffer, static_cast<std::size_t>(count));
    // A command may arrive split across reads; text after the last newline stays in pending until
    // the rest comes.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        tell(service.command(line) ? "ok" : "unknown command: " + line);
    }
    return true;
}

}  // namespace

void tell(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

DBusMessage* error_reply(DBusMessage* call, const char* name, const std::string& text) {
    return dbus_message_new_error(call, name, text.c_str());
}

int serve(const std::string& address, Service& service) {
    DBusConnection* connection = connect(address);
    if (connection == nullptr) {
        return 1;
    }
    if (!own(connection, service.name())) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return 1;
    }
    tell("ready");
    std::string pending;
    bool running = true;
    // read_write returns false once the connection is closed, which also ends the loop.
    while (running && dbus_connection_read_write(connection, kTurnMs)) {
        while (DBusMessage* message = dbus_connection_pop_message(connection)) {
            // Signals and other message types are dropped unanswered.
            if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
                if (DBusMessage* reply = service.answer(message)) {
                    dbus_connection_send(connection, reply, nullptr);
                    dbus_message_unref(reply);
                }
            }
            dbus_message_unref(message);
        }
        dbus_connection_flush(connection);

        std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}};
        for (int fd : service.watched()) {
            fds.push_back({fd, POLLIN, 0});
        }
        // A zero timeout keeps the loop paced by the bus wait above; with nothing ready, the turn
        // simply ends.
        if (poll(fds.data(), fds.size(), 0) <= 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            running = read_commands(pending, service);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                char byte;
                // One byte is drained per turn; a read of zero or an error tells the Service that
                // this descriptor closed.
                if (read(fds[i].fd, &byte, 1) <= 0) {
                    service.closed(fds[i].fd);
                }
            }
        }
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}

}  // namespace tovimar::bus_double
