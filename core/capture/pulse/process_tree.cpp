#include "core/capture/pulse/process_tree.hpp"

#include <charconv>
#include <fstream>
#include <iterator>

namespace tovimar::pulse {
namespace {

// Deeper than any real process tree; bounds the walk if /proc ever shows a loop.
constexpr int kMaxTreeDepth = 4096;

}  // namespace

std::optional<std::uint32_t> parse_parent_pid(std::string_view stat_line) {
    // "<pid> (<comm>) <state> <ppid> ...": skip past the last ')', the state, then read ppid.
    const std::size_t name_end = stat_line.rfind(')');
    if (name_end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = stat_line.substr(name_end + 1);
    for (int field = 0; field < 2; ++field) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        rest = rest.substr(start);
        if (field == 0) {
            const std::size_t end = rest.find(' ');
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            rest = rest.substr(end);
        }
    }
    std::uint32_t parent = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (error != std::errc() || end == rest.data() ||
        (end != rest.data() + rest.size() && *end != ' ' && *end != '\n')) {
        return std::nullopt;
    }
    return parent;
}

std::optional<std::uint32_t> parent_pid(std::uint32_t pid, const std::string& proc_root) {
    std::ifstream file(proc_root + "/" + std::to_string(pid) + "/stat");
    if (!file) {
        return std::nullopt;
    }
    const std::string line{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return parse_parent_pid(line);
}

bool is_in_process_tree(std::uint32_t pid, std::uint32_t root, const std::string& proc_root) {
    std::uint32_t current = pid;
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
        if (current == root) {
            return true;
        }
        if (current <= 1) {
            return false;  // reached init (or the kernel): root is not an ancestor
        }
        const auto parent = parent_pid(current, proc_root);
        if (!parent || *parent == current) {
            return false;
        }
        current = *parent;
    }
    return false;
}

}  // namespace tovimar::pulse
