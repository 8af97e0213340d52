// How many threads the x264 software encoder gets.
//
// With the low-latency settings x264 cuts every picture into one slice per thread and a picture is
// done only when its slowest slice is. Past a few slices the hand-offs between the threads and the
// wait for the slowest one cost more than the extra cores give back, and on a busy computer the
// extra threads only queue behind other work; libavcodec's automatic choice (one slice per core)
// made every 1080p picture about 2 ms slower on eight cores than four slices did. So the count is
// the cores this process may use, up to a small bound measured with bench/cast_latency (the README
// has the tables). Hardware encoders keep their own threading.
#pragma once

#include <cstdint>

namespace tovimar {

// Most slices a picture is cut into, whatever the number of cores.
constexpr unsigned kMaxX264Threads = 4;

// The x264 thread count for a picture of width x height on a computer where the cast may use
// `usable_cores` processors (at least 1 thread).
unsigned x264_thread_count(unsigned usable_cores, std::uint32_t width, std::uint32_t height);

// The processors this process may run on (its affinity, so `taskset` and container limits count),
// at least 1.
unsigned usable_cores();

}  // namespace tovimar
