#include "core/encode/cpu_quota.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tovimar {
namespace {

namespace fs = std::filesystem;

// The two kinds of hierarchy that can carry a CPU quota.
enum class Hierarchy { Unified, CpuController };

// A hierarchy's mount, as /proc/self/mountinfo gives it.
struct CgroupMount {
    Hierarchy hierarchy;
    std::string root;  // the group shown at the mount point ("/" unless a container hides more)
    std::string mount_point;
};

// The process's group in a hierarchy, as /proc/self/cgroup gives it.
struct ProcessGroup {
    Hierarchy hierarchy;
    std::string path;
};

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool has_item(std::string_view list, std::string_view item) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == item) {
            return true;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// mountinfo writes a space, tab, newline or backslash in a path as a backslash and three octal
// digits.
std::string unescaped(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// "36 25 0:31 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu": the mount's
// root and mount point come before the optional fields, its type and options after the " - ".
std::vector<CgroupMount> cgroup_mounts(const fs::path& root) {
    std::vector<CgroupMount> mounts;
    for (const std::string& line : lines_of(root / "proc/self/mountinfo")) {
        std::istringstream fields(line);
        std::vector<std::string> before;
        std::string field;
        while (fields >> field && field != "-") {
            before.push_back(field);
        }
        std::string type;
        std::string source;
        std::string options;
        if (before.size() < 6 || !(fields >> type >> source >> options)) {
            continue;
        }
        CgroupMount mount{Hierarchy::Unified, unescaped(before[3]), unescaped(before[4])};
        if (type == "cgroup2") {
            mounts.push_back(mount);
        } else if (type == "cgroup" && has_item(options, "cpu")) {
            mount.hierarchy = Hierarchy::CpuController;
            mounts.push_back(mount);
        }
    }
    return mounts;
}

// "0::/user.slice/tovimar" for the unified hierarchy, "4:cpu,cpuacct:/docker/1f2e" for cgroup
// v1's cpu controller; other v1 hierarchies carry no CPU quota.
std::vector<ProcessGroup> process_groups(const fs::path& root) {
    std::vector<ProcessGroup> groups;
    for (const std::string& line : lines_of(root / "proc/self/cgroup")) {
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string_view id = std::string_view(line).substr(0, first);
        const std::string_view controllers =
            std::string_view(line).substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (id == "0" && controllers.empty()) {
            groups.push_back({Hierarchy::Unified, path});
        } else if (has_item(controllers, "cpu")) {
            groups.push_back({Hierarchy::CpuController, path});
        }
    }
    return groups;
}

// The group's folder under the mount, or nothing when the mount does not show it (a group
// outside a container's view, which the kernel writes with "..").
std::optional<fs::path> group_folder(const CgroupMount& mount, const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    const fs::path group(path);
    for (const fs::path& part : group) {
        if (part == "..") {
            return std::nullopt;
        }
    }
    const std::string& shown = mount.root;
    std::string below;
    if (shown == "/") {
        below = path;
    } else if (path == shown) {
        below = "/";
    } else if (path.size() > shown.size() && path.compare(0, shown.size(), shown) == 0 &&
               path[shown.size()] == '/') {
        below = path.substr(shown.size());
    } else {
        return std::nullopt;
    }
    const fs::path inside = fs::path(below).relative_path();
    return inside.empty() ? fs::path(mount.mount_point) : fs::path(mount.mount_point) / inside;
}

// A whole positive number of microseconds, or nothing.
std::optional<std::uint64_t> microseconds(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string> words_of(const fs::path& file) {
    std::vector<std::string> words;
    std::ifstream in(file);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// QUOTA / PERIOD processors, rounded up.
std::optional<unsigned> cores_of(std::optional<std::uint64_t> quota,
                                 std::optional<std::uint64_t> period) {
    if (!quota || !period) {
        return std::nullopt;
    }
    const std::uint64_t cores = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return static_cast<unsigned>(
        std::min<std::uint64_t>(cores, std::numeric_limits<unsigned>::max()));
}

// cpu.max: "50000 100000", or "max 100000" for no limit.
std::optional<unsigned> unified_limit(const fs::path& folder) {
    const std::vector<std::string> words = words_of(folder / "cpu.max");
    if (words.size() != 2) {
        return std::nullopt;
    }
    return cores_of(microseconds(words[0]), microseconds(words[1]));
}

// cpu.cfs_quota_us ("-1" for no limit) over cpu.cfs_period_us.
std::optional<unsigned> cpu_controller_limit(const fs::path& folder) {
    const std::vector<std::string> quota = words_of(folder / "cpu.cfs_quota_us");
    const std::vector<std::string> period = words_of(folder / "cpu.cfs_period_us");
    if (quota.size() != 1 || period.size() != 1) {
        return std::nullopt;
    }
    return cores_of(microseconds(quota[0]), microseconds(period[0]));
}

std::optional<unsigned> smaller(std::optional<unsigned> a, std::optional<unsigned> b) {
    if (a && b) {
        return std::min(*a, *b);
    }
    return a ? a : b;
}

// The smallest limit from the group's folder up to the mount point: each group caps those below.
std::optional<unsigned> limit_up_to_mount(const CgroupMount& mount, fs::path folder,
                                          const fs::path& root) {
    const fs::path top = fs::path(mount.mount_point).lexically_normal();
    std::optional<unsigned> limit;
    for (folder = folder.lexically_normal();; folder = folder.parent_path()) {
        const fs::path on_disk = root / folder.relative_path();
        limit =
            smaller(limit, mount.hierarchy == Hierarchy::Unified ? unified_limit(on_disk)
                                                                 : cpu_controller_limit(on_disk));
        if (folder == top || folder == folder.parent_path()) {
            return limit;
        }
    }
}

}  // namespace

std::optional<unsigned> cpu_quota_cores(const fs::path& root) {
    const std::vector<ProcessGroup> groups = process_groups(root);
    std::optional<unsigned> limit;
    for (const CgroupMount& mount : cgroup_mounts(root)) {
        for (const ProcessGroup& group : groups) {
            if (group.hierarchy != mount.hierarchy) {
                continue;
            }
            if (const auto folder = group_folder(mount, group.path)) {
                limit = smaller(limit, limit_up_to_mount(mount, *folder, root));
            }
        }
    }
    return limit;
}

}  // namespace tovimar
