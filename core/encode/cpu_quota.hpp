// The CPU time a container or a service manager allows this process, in whole processors.
//
// A container limited to one processor's time still shows the process every core of the machine
// in its affinity: the kernel runs all of its threads, then holds them until the next period. An
// encoder that cuts its pictures for eight cores there waits out most of each period. Linux keeps
// the limit in the control group the process runs in and in every group above it (each caps the
// groups below it): cgroup v2's cpu.max ("QUOTA PERIOD", or "max PERIOD" for none) and cgroup
// v1's cpu.cfs_quota_us over cpu.cfs_period_us (-1 for none), both in microseconds.
#pragma once

#include <filesystem>
#include <optional>

namespace tovimar {

// The smallest CPU quota among this process's control groups and the groups above them, in
// processors rounded up (at least 1); nothing when none sets one. `root` is the file system's
// root ("/" but in tests): the process's groups come from root/proc/self/cgroup, the hierarchies'
// mounts from root/proc/self/mountinfo. A file that is missing, unreadable or malformed sets no
// limit.
std::optional<unsigned> cpu_quota_cores(const std::filesystem::path& root);

}  // namespace tovimar
