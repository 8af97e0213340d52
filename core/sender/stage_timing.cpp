/*
 * Records each picture's stage durations in per-stage histograms of relaxed atomic counters and
 * reads back p50 and p95. picture_handed_over records the five capture-side stages at once and
 * parks the picture's change-seen and hand-over instants in a 32-slot ring keyed by its timestamp.
 * packet_out finds that slot to record encode, and packet_written finds it again to record send
 * and total, then empties it. figures reads the histograms without locking.
 */
#include "core/sender/stage_timing.hpp"

#include <algorithm>
#include <cmath>

namespace tovimar {

namespace {

using std::chrono::nanoseconds;

// Instants become plain nanosecond counts so they fit the ring's atomic int64 fields; only
// differences between them are ever recorded.
std::int64_t ns_of(StageTiming::Instant instant) {
    return std::chrono::duration_cast<nanoseconds>(instant.time_since_epoch()).count();
}

// Indexed by the Stage enum, so this order must stay in step with it.
constexpr const char* kStageNames[] = {"wait",  "read",   "lock", "convert",
                                       "queue", "encode", "send", "total"};

}  // namespace

// 2500 fine buckets of 20 µs lie below 50 ms, then 950 of 1 ms below 1 s, then index 3450 for the
// rest. For example 250,400 µs gives 2500 + 200,400 / 1000 = 2700.
std::size_t DurationHistogram::bucket_of(std::int64_t micros) {
    // A negative duration, from instants out of order, counts as zero.
    if (micros < 0) {
        micros = 0;
    }
    if (micros < kFineLimitUs) {
        return static_cast<std::size_t>(micros / kFineStepUs);
    }
    if (micros < kCoarseLimitUs) {
        return static_cast<std::size_t>(kFineLimitUs / kFineStepUs +
                                        (micros - kFineLimitUs) / kCoarseStepUs);
    }
    return kBuckets - 1;
}

// The inverse of bucket_of, giving the bucket's centre: bucket 2700 gives (50,000 + 200.5 × 1000)
// / 1000 = 250.5 ms.
double DurationHistogram::middle_ms(std::size_t bucket) {
    const auto fine_buckets = static_cast<std::size_t>(kFineLimitUs / kFineStepUs);
    if (bucket < fine_buckets) {
        return (static_cast<double>(bucket) + 0.5) * kFineStepUs / 1000.0;
    }
    if (bucket < kBuckets - 1) {
        return (kFineLimitUs + (static_cast<double>(bucket - fine_buckets) + 0.5) * kCoarseStepUs) /
               1000.0;
    }
    // The overflow bucket has no upper end, so it reports its lower edge, 1000 ms.
    return kCoarseLimitUs / 1000.0;  // "a second or more"
}

void DurationHistogram::record(nanoseconds duration) {
    // duration_cast truncates toward zero, so 1,999 ns records as 1 µs.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    counts_[bucket_of(micros)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t DurationHistogram::count() const {
    std::uint64_t total = 0;
    for (const auto& bucket : counts_) {
        total += bucket.load(std::memory_order_relaxed);
    }
    return total;
}

double DurationHistogram::percentile_ms(double fraction) const {
    const std::uint64_t total = count();
    if (total == 0) {
        return 0;
    }
    // The nearest rank is ceil(fraction × total), clamped so that fraction 0 still picks the first
    // value. With 4 values, 0.5 gives rank 2 and 0.95 gives ceil(3.8) = 4.
    const auto rank = std::clamp<std::uint64_t>(
        static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total))), 1, total);
    std::uint64_t seen = 0;
    // Counts read here can differ from those summed in count() if recording goes on meanwhile; the
    // return after the loop covers a walk that ends short of the rank.
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
        seen += counts_[bucket].load(std::memory_order_relaxed);
        if (seen >= rank) {
            return middle_ms(bucket);
        }
    }
    return middle_ms(kBuckets - 1);
}

void StageTiming::picture_handed_over(std::uint64_t pts, const Picture& picture) {
    stages_[kWait].record(picture.read_started - picture.change_seen);
    stages_[kRead].record(picture.read_ended - picture.read_started);
    stages_[kLock].record(picture.in_pipeline - picture.read_ended);
    stages_[kConvert].record(picture.converted - picture.in_pipeline);
    stages_[kQueue].record(picture.handed_over - picture.converted);

    // Slots are taken round robin, so the 33rd picture reuses the first picture's slot whether or
    // not its packet was written.
    InFlight& slot =
        in_flight_[next_slot_.fetch_add(1, std::memory_order_relaxed) % in_flight_.size()];
    // Emptied first, so a reader never pairs this picture's timestamp with an older one's instants.
    slot.pts.store(UINT64_MAX, std::memory_order_release);
    slot.change_seen_ns.store(ns_of(picture.change_seen), std::memory_order_relaxed);
    slot.handed_over_ns.store(ns_of(picture.handed_over), std::memory_order_relaxed);
    // Zero means no packet has come out yet; packet_written skips the slot until packet_out sets
    // it.
    slot.out_ns.store(0, std::memory_order_relaxed);
    // Published after the instants with release, so a find that reads this pts with acquire also
    // sees them.
    slot.pts.store(pts, std::memory_order_release);
}

StageTiming::InFlight* StageTiming::find(std::uint64_t pts) {
    for (auto& slot : in_flight_) {
        if (slot.pts.load(std::memory_order_acquire) == pts) {
            return &slot;
        }
    }
    return nullptr;
}

void StageTiming::packet_out(std::uint64_t pts, Instant at) {
    InFlight* slot = find(pts);
    if (slot == nullptr) {
        return;  // a repeat, or a picture from before the timing began
    }
    const std::int64_t out = ns_of(at);
    stages_[kEncode].record(
        nanoseconds(out - slot->handed_over_ns.load(std::memory_order_relaxed)));
    // Pairs with the acquire load in packet_written, which may run on the link's writer thread.
    slot->out_ns.store(out, std::memory_order_release);
}

void StageTiming::packet_written(std::uint64_t pts, Instant at) {
    InFlight* slot = find(pts);
    if (slot == nullptr) {
        return;
    }
    const std::int64_t out = slot->out_ns.load(std::memory_order_acquire);
    const std::int64_t change_seen = slot->change_seen_ns.load(std::memory_order_relaxed);
    // Each picture is counted once, even if a second packet carried the same timestamp.
    std::uint64_t expected = pts;
    // The exchange both empties the slot and lets only one caller succeed; a later packet with the
    // same pts finds no slot or loses the exchange.
    if (out == 0 || !slot->pts.compare_exchange_strong(expected, UINT64_MAX)) {
        return;
    }
    const std::int64_t written = ns_of(at);
    stages_[kSend].record(nanoseconds(written - out));
    stages_[kTotal].record(nanoseconds(written - change_seen));
}

std::vector<StageFigures> StageTiming::figures() const {
    std::vector<StageFigures> figures;
    // Stages with no records are left out, so the list can be shorter than eight.
    for (int stage = 0; stage < kStages; ++stage) {
        const DurationHistogram& histogram = stages_[stage];
        const std::uint64_t count = histogram.count();
        if (count > 0) {
            figures.push_back(StageFigures{kStageNames[stage], count, histogram.percentile_ms(0.50),
                                           histogram.percentile_ms(0.95)});
        }
    }
    return figures;
}

}  // namespace tovimar
