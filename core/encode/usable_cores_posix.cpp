/*
 * Counts processors allowed by affinity, falling back to the online count, then limits that by the
 * control-group CPU quota.
 */
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "core/encode/cpu_quota.hpp"
#include "core/encode/x264_threads.hpp"

namespace tovimar {

namespace {

// The processors the process may be scheduled on, at least 1.
unsigned cores_in_affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1U;
}

}  // namespace

unsigned usable_cores() {
    const unsigned cores = cores_in_affinity();
    const std::optional<unsigned> quota = cpu_quota_cores("/");
    // The quota is clamped to 1..cores: 8 allowed cores with a quota of 2 give 2, and a quota of 0
    // gives 1.
    return quota ? std::clamp(*quota, 1U, cores) : cores;
}

}  // namespace tovimar
