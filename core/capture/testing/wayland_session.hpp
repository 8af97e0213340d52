// What the tests on the headless Wayland session (scripts/lib/wayland.sh) read from it: its
// environment, and how many selections the portal's output chooser has run so far (one line each
// in TOVIMAR_WAYLAND_CHOOSER_LOG), which is how a test sees whether the system asked the person.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace tovimar::testing {

// The variable's value; empty when it is not set.
inline std::string session_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

inline int chooser_runs() {
    std::ifstream log(session_variable("TOVIMAR_WAYLAND_CHOOSER_LOG"));
    int lines = 0;
    for (std::string line; std::getline(log, line);) {
        ++lines;
    }
    return lines;
}

}  // namespace tovimar::testing
