// tovimar-bus-double SERVICE ADDRESS [OPTIONS]: plays one desktop service on the bus at ADDRESS
// until its standard input ends.
//   logind ADDRESS [--locked] [--no-session] [--silent]
//   screensaver ADDRESS [--active] [--silent]
// --silent owns the name and answers nothing, as a service that has hung.
#include <iostream>
#include <string>
#include <vector>

#include "tools/dbus-doubles/login_manager_double.hpp"
#include "tools/dbus-doubles/screen_saver_double.hpp"

namespace {

// Printed after every refusal, whatever its reason.
constexpr const char* kUsage =
    "usage: tovimar-bus-double logind ADDRESS [--locked] [--no-session] [--silent]\n"
    "       tovimar-bus-double screensaver ADDRESS [--active] [--silent]\n";

// Every argument error ends here with exit status 2, which main returns directly.
int refuse(const std::string& why) {
    std::cerr << "tovimar-bus-double: " << why << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tovimar::bus_double;
    // The program name is dropped, so args[0] is the service, args[1] the address and options
    // start at index 2.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) {
        return refuse("a service and a bus address are needed");
    }
    const std::string& service = args[0];
    const std::string& address = args[1];
    if (service == "logind") {
        LoginManagerOptions options;
        // Options may come in any order or repeat, each only setting a flag; an option of the
        // other service, such as --active here, is refused.
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--locked") {
                options.locked = true;
            } else if (args[i] == "--no-session") {
                options.in_session = false;
            } else if (args[i] == "--silent") {
                options.silent = true;
            } else {
                return refuse("unknown option for logind: " + args[i]);
            }
        }
        // The double lives on main's stack for the whole serve call, and serve's result is the
        // exit status.
        LoginManagerDouble double_of_logind(options);
        return serve(address, double_of_logind);
    }
    if (service == "screensaver") {
        ScreenSaverOptions options;
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--active") {
                options.active = true;
            } else if (args[i] == "--silent") {
                options.silent = true;
            } else {
                return refuse("unknown option for screensaver: " + args[i]);
            }
        }
        ScreenSaverDouble double_of_screen_saver(options);
        return serve(address, double_of_screen_saver);
    }
    // Reached only when the first argument is neither "logind" nor "screensaver".
    return refuse("unknown service: " + service);
}
