/*
 * Plays the desktop screen saver: answer() gives GetActive on /org/freedesktop/ScreenSaver a
 * boolean read from options_.active, every other call an unknown-method error, and nothing at all
 * while silent. command() lets an "active yes" or "active no" line change that boolean, so later
 * GetActive calls see the new value.
 */
#include "tools/dbus-doubles/screen_saver_double.hpp"

#include <cstring>

namespace tovimar::bus_double {

DBusMessage* ScreenSaverDouble::answer(DBusMessage* call) {
    if (options_.silent) {
        return nullptr;
    }
    if (std::strcmp(dbus_message_get_path(call), "/org/freedesktop/ScreenSaver") == 0 &&
        dbus_message_is_method_call(call, "org.freedesktop.ScreenSaver", "GetActive")) {
        DBusMessage* reply = dbus_message_new_method_return(call);
        const dbus_bool_t active = options_.active ? TRUE : FALSE;
        dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &active, DBUS_TYPE_INVALID);
        return reply;
    }
    return error_reply(call, DBUS_ERROR_UNKNOWN_METHOD,
                       std::string("no such method: ") + dbus_message_get_path(call) + " " +
                           dbus_message_get_interface(call) + "." + dbus_message_get_member(call));
}

bool ScreenSaverDouble::command(const std::string& line) {
    if (line == "active yes" || line == "active no") {
        options_.active = line == "active yes";
        return true;
    }
    return false;
}

}  // namespace tovimar::bus_double
