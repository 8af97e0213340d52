/*
 * Plays logind's manager and one session on the bus. answer() routes each call by object path,
 * interface and member to inhibit, session_by_pid or session_property, and gives every other call
 * an unknown-method error. Inhibit hands the caller the write end of a new pipe and keeps the read
 * end in inhibitors_; watched() passes those read ends to the serve loop, and when the loop
 * reports one ended, closed() tells the test "released WHAT" and forgets it. The start-up options
 * shape every answer, command() lets standard input flip the locked hint while serving, and the
 * destructor closes any read ends still held.
 */
#include "tools/dbus-doubles/login_manager_double.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace tovimar::bus_double {

namespace {

constexpr const char* kManagerObject = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
// The one session there is (logind escapes the session id "1" as "_31").
constexpr const char* kSessionObject = "/org/freedesktop/login1/session/_31";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// True only when both the object path and the interface and member match, so a Properties.Get on
// the manager object is not taken for the session's.
bool is(DBusMessage* call, const char* object, const char* interface, const char* member) {
    return std::strcmp(dbus_message_get_path(call), object) == 0 &&
           dbus_message_is_method_call(call, interface, member);
}

// The error text carries the signature actually received, for example "bad arguments: u" when
// Inhibit was sent one number.
DBusMessage* invalid_args(DBusMessage* call) {
    return error_reply(call, DBUS_ERROR_INVALID_ARGS,
                       std::string("bad arguments: ") + dbus_message_get_signature(call));
}

}  // namespace

LoginManagerDouble::~LoginManagerDouble() {
    for (const auto& [fd, what] : inhibitors_) {
        close(fd);
    }
}

DBusMessage* LoginManagerDouble::answer(DBusMessage* call) {
    // Checked before any routing, so while silent every call, known or not, goes unanswered.
    if (options_.silent) {
        return nullptr;
    }
    if (is(call, kManagerObject, kManagerInterface, "Inhibit")) {
        return inhibit(call);
    }
    if (is(call, kManagerObject, kManagerInterface, "GetSessionByPID")) {
        return session_by_pid(call);
    }
    if (is(call, kSessionObject, kPropertiesInterface, "Get")) {
        return session_property(call);
    }
    return error_reply(call, DBUS_ERROR_UNKNOWN_METHOD,
                       std::string("no such method: ") + dbus_message_get_path(call) + " " +
                           dbus_message_get_interface(call) + "." + dbus_message_get_member(call));
}

DBusMessage* LoginManagerDouble::inhibit(DBusMessage* call) {
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    // Exactly four strings in this order are accepted; any other signature gets invalid_args.
    if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                               DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode,
                               DBUS_TYPE_INVALID)) {
        return invalid_args(call);
    }
    // As logind does: the caller gets the writing end; the lock ends when every copy of it is
    // closed, which the reading end we keep sees as its end of file.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return error_reply(call, DBUS_ERROR_FAILED, "cannot make the inhibitor's pipe");
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    const int handed_out = ends[1];
    dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &handed_out, DBUS_TYPE_INVALID);
    close(ends[1]);  // the message holds its own copy
    // Keyed by the read end; the map's string copies `what`, which points into the caller's
    // message.
    inhibitors_[ends[0]] = what;
    // Told only once the pipe and reply exist, so each "inhibit" line means a descriptor really
    // went out.
    tell(std::string("inhibit ") + what + "|" + who + "|" + why + "|" + mode);
    return reply;
}

DBusMessage* LoginManagerDouble::session_by_pid(DBusMessage* call) {
    std::uint32_t pid = 0;
    if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID)) {
        return invalid_args(call);
    }
    // Logged before the in_session check, so the test sees the question whether the answer is a
    // session path or NoSessionForPID.
    tell("session-by-pid " + std::to_string(pid));
    if (!options_.in_session) {
        return error_reply(call, "org.freedesktop.login1.NoSessionForPID",
                           "PID " + std::to_string(pid) + " does not belong to any known session");
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    const char* path = kSessionObject;
    dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    return reply;
}

DBusMessage* LoginManagerDouble::session_property(DBusMessage* call) {
    const char* interface = nullptr;
    const char* property = nullptr;
    if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                               &property, DBUS_TYPE_INVALID)) {
        return invalid_args(call);
    }
    // Only Session.LockedHint is served; any other pair gets UnknownProperty naming both.
    if (std::strcmp(interface, kSessionInterface) != 0 ||
        std::strcmp(property, "LockedHint") != 0) {
        return error_reply(call, DBUS_ERROR_UNKNOWN_PROPERTY,
                           std::string("no such property: ") + interface + "." + property);
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    DBusMessageIter args;
    DBusMessageIter variant;
    // Read at each call, so a "locked yes" line takes effect on the next Get.
    const dbus_bool_t locked = options_.locked ? TRUE : FALSE;
    dbus_message_iter_init_append(reply, &args);
    // Properties.Get returns a variant, so the boolean goes inside a variant whose signature is
    // "b".
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING,
                                     &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &locked);
    dbus_message_iter_close_container(&args, &variant);
    return reply;
}

bool LoginManagerDouble::command(const std::string& line) {
    // Only these two exact lines are known; anything else, even with a trailing space, returns
    // false.
    if (line == "locked yes" || line == "locked no") {
        options_.locked = line == "locked yes";
        return true;
    }
    return false;
}

// Rebuilt from the map on each call, so inhibitors handed out or released change the set the loop
// is given next time.
std::vector<int> LoginManagerDouble::watched() const {
    std::vector<int> fds;
    for (const auto& [fd, what] : inhibitors_) {
        fds.push_back(fd);
    }
    return fds;
}

void LoginManagerDouble::closed(int fd) {
    // A descriptor that is not an inhibitor's is ignored, so a repeated report does nothing.
    auto found = inhibitors_.find(fd);
    if (found == inhibitors_.end()) {
        return;
    }
    tell("released " + found->second);
    // Closing and erasing drop the read end from watched(), so its end is reported only once.
    close(fd);
    inhibitors_.erase(found);
}

}  // namespace tovimar::bus_double
