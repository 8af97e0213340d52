// Which processes belong to a process tree, read from /proc.
//
// The sound of a cast window comes from the window's process and everything it started (a browser's
// audio helper, a game's launcher child). PulseAudio tells us the process id of each playing
// stream; this file decides whether that process descends from the window's process by walking the
// parent ids in /proc/<pid>/stat. A process that has gone, a /proc we cannot read, or a loop in the
// ids counts as "not in the tree": we then simply do not record that stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovimar::pulse {

// The parent id (4th field) of a /proc/<pid>/stat line. The command name (2nd field) is in
// parentheses and may itself hold blanks and ')', so the fields are counted from its last ')'.
std::optional<std::uint32_t> parse_parent_pid(std::string_view stat_line);

// The parent of `pid` from /proc (`proc_root` lets tests use a fake tree); nothing when unreadable.
std::optional<std::uint32_t> parent_pid(std::uint32_t pid, const std::string& proc_root = "/proc");

// True when `pid` is `root` or one of its descendants.
bool is_in_process_tree(std::uint32_t pid, std::uint32_t root,
                        const std::string& proc_root = "/proc");

}  // namespace tovimar::pulse
