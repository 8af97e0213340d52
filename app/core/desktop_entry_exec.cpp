#include "app/core/desktop_entry_exec.hpp"

namespace tovimar::app {

namespace {

// One argument of an Exec line: in double quotes, with ", `, $ and \ escaped by a backslash.
std::string quoted_exec_argument(const std::string& argument) {
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// A desktop entry value: "%" is written "%%" (no field codes of ours), then backslashes and
// line breaks get the value escapes.
std::string entry_value(const std::string& exec_line) {
    std::string out;
    for (char c : exec_line) {
        switch (c) {
            case '%':
                out += "%%";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// What runs a program whose path cannot be the first word of an Exec line: the shell starts its
// first argument after the script ($0) with the rest ($@), by exec, so the program keeps the
// shell's process.
constexpr const char* kShell = "/bin/sh";
constexpr const char* kShellScript = "exec \"$0\" \"$@\"";

}  // namespace

std::string desktop_exec_value(const std::filesystem::path& program, std::string_view arguments) {
    const std::string path = program.string();
    std::string line;
    if (path.find('%') != std::string::npos) {
        line = std::string(kShell) + " -c " + quoted_exec_argument(kShellScript) + ' ';
    }
    line += quoted_exec_argument(path);
    if (!arguments.empty()) {
        line += ' ';
        line += arguments;
    }
    return entry_value(line);
}

}  // namespace tovimar::app
