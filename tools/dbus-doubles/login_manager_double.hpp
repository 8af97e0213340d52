// logind as the cast sees it: the manager's Inhibit (a lock held for as long as the caller keeps
// the descriptor it was handed open) and GetSessionByPID, and one session with its LockedHint.
//
// What the test reads on standard output:
//   "inhibit WHAT|WHO|WHY|MODE"  an inhibitor was handed out;
//   "released WHAT"              the caller closed that inhibitor's descriptor (all its copies);
//   "session-by-pid PID"         the caller asked for the session of PID.
// What it may write on standard input: "locked yes" / "locked no".
#pragma once

#include <map>
#include <string>

#include "tools/dbus-doubles/bus_double.hpp"

namespace tovimar::bus_double {

struct LoginManagerOptions {
    bool locked = false;
    bool in_session = true;  // false: GetSessionByPID answers that the process has no session
    bool silent = false;     // true: the name is owned but no call is ever answered
};

class LoginManagerDouble : public Service {
  public:
    explicit LoginManagerDouble(LoginManagerOptions options) : options_(options) {}
    ~LoginManagerDouble() override;

    const char* name() const override { return "org.freedesktop.login1"; }
    DBusMessage* answer(DBusMessage* call) override;
    bool command(const std::string& line) override;
    std::vector<int> watched() const override;
    void closed(int fd) override;

  private:
    DBusMessage* inhibit(DBusMessage* call);
    DBusMessage* session_by_pid(DBusMessage* call);
    DBusMessage* session_property(DBusMessage* call);

    LoginManagerOptions options_;
    // The double's end of each inhibitor handed out (a pipe's read end), and what it inhibits.
    std::map<int, std::string> inhibitors_;
};

}  // namespace tovimar::bus_double
