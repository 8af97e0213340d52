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

}  // namespace

std::string desktop_exec_value(const std::filesystem::path& program, std::string_view arguments) {
    std::string line = quoted_exec_argument(program.string());
    if (!arguments.empty()) {
        line += ' ';
        line += arguments;
    }
    return entry_value(line);
}

}  // namespace tovimar::app
