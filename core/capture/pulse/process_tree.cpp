#include "core/capture/pulse/process_tree.hpp"

#include "core/common/proc_files.hpp"

namespace tovimar::pulse {
namespace {

// Deeper than any real process tree; bounds the walk if /proc ever shows a loop.
constexpr int kMaxTreeDepth = 4096;

}  // namespace

std::optional<std::uint32_t> parse_parent_pid(std::string_view stat_line) {
    const auto field = proc_stat_field(stat_line, 4);
    return field ? parse_whole_number<std::uint32_t>(*field) : std::nullopt;
}

std::optional<std::uint32_t> parent_pid(std::uint32_t pid, const std::string& proc_root) {
    const auto line = read_proc_file(static_cast<pid_t>(pid), "stat", proc_root);
    return line ? parse_parent_pid(*line) : std::nullopt;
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
