// How many threads the x264 software encoder gets.
//
// With the low-latency settings x264 cuts every picture into one slice per thread, and a picture
// is done only when its slowest slice is. libavcodec's automatic choice, one slice per core, is
// wrong at both ends. On many cores the hand-offs between eight threads and the wait for the
// slowest slice cost more than the cores give back (about 2 ms per 1080p picture on eight cores),
// and on a busy computer the extra threads only queue behind other work. On two cores, two
// slices leave the whole picture waiting whenever one core is taken by the capture, the X server
// or anything else; a third, smaller slice lets the free core take up the slack. So: one slice
// more than the cores, at most four; on a single core, one. bench/cast_latency/README.md has the
// measurements. Hardware encoders keep their own threading.
#pragma once

namespace tovimar {

// Most slices a picture is cut into, whatever the number of cores.
constexpr unsigned kMaxX264Threads = 4;

// The x264 thread count on a computer where the cast may use `usable_cores` processors.
unsigned x264_thread_count(unsigned usable_cores);

// The processors this process may use, at least 1: those its affinity allows (so `taskset` and a
// container's cpuset count), and no more than its control groups' CPU quota gives it time for
// (a container's or a service's CPU limit).
unsigned usable_cores();

// `known` when it is a count (a caller that read usable_cores() before), usable_cores() for 0.
inline unsigned usable_cores_unless(unsigned known) {
    return known != 0 ? known : usable_cores();
}

}  // namespace tovimar
