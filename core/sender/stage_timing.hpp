// Where a picture's time goes inside the sender: the instants of its way from the screen to the
// link, turned into a distribution per stage that the cast's summary reports as p50 and p95.
//
//   change seen ─wait─▶ read start ─read─▶ read end ─lock─▶ at the frame limiter ─convert─▶
//     NV12 ready ─queue─▶ handed to the encoder ─encode─▶ packet out ─send─▶ written to the link
//
// "wait" is the rate cap and the capture thread's own delay; "lock" is the way into the frame
// limiter (the picture mailbox's short lock); "queue" is the picture's time in the mailbox until
// the encode thread takes it (its wake-up, an encode still in progress, the Pipeline and session
// locks, opening an encoder); "send" is the link's queue and the TLS write. "total" runs from the
// change seen to the write. Only new pictures are timed: a repeat of the last picture has no
// capture instants, and its cost shows as the "queue" of a picture that arrives during it.
//
// Recording costs no allocation: each stage is a fixed histogram of atomic counters, and the
// pictures between the hand-over and the write are remembered in a small ring keyed by their
// timestamp. Any thread may record (the encode thread under the Pipeline lock, the link's writer
// under none).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tovimar {

// p50 and p95 of one stage over a cast, in milliseconds.
struct StageFigures {
    std::string stage;  // "wait", "read", "lock", "convert", "queue", "encode", "send", "total"
    std::uint64_t count = 0;
    double p50_ms = 0;
    double p95_ms = 0;
    friend bool operator==(const StageFigures&, const StageFigures&) = default;
};

// A histogram of durations: 20 µs steps up to 50 ms, 1 ms steps up to 1 s, and one bucket for
// everything longer. Percentiles are read as the middle of their bucket.
class DurationHistogram {
  public:
    void record(std::chrono::nanoseconds duration);
    std::uint64_t count() const;
    // The duration below which `fraction` of the recorded ones lie (nearest rank), in ms; 0 when
    // nothing was recorded.
    double percentile_ms(double fraction) const;

  private:
    static constexpr std::int64_t kFineStepUs = 20;
    static constexpr std::int64_t kFineLimitUs = 50'000;
    static constexpr std::int64_t kCoarseStepUs = 1'000;
    static constexpr std::int64_t kCoarseLimitUs = 1'000'000;
    static constexpr std::size_t kBuckets =
        kFineLimitUs / kFineStepUs + (kCoarseLimitUs - kFineLimitUs) / kCoarseStepUs + 1;
    static std::size_t bucket_of(std::int64_t micros);
    static double middle_ms(std::size_t bucket);

    std::array<std::atomic<std::uint32_t>, kBuckets> counts_{};
};

class StageTiming {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    // The capture's part of one new picture and the engine's until the hand-over.
    struct Picture {
        Instant change_seen;
        Instant read_started;
        Instant read_ended;
        Instant in_pipeline;  // the picture reached the frame limiter
        Instant converted;    // NV12 is ready
        Instant handed_over;  // the encoder is called
    };

    // A new picture handed to the encoder with timestamp `pts`.
    void picture_handed_over(std::uint64_t pts, const Picture& picture);
    // The encoder gave the packet of the picture with timestamp `pts`.
    void packet_out(std::uint64_t pts, Instant at);
    // The link wrote the video packet with timestamp `pts`.
    void packet_written(std::uint64_t pts, Instant at);

    // Every stage that has figures, in the order of the way.
    std::vector<StageFigures> figures() const;

  private:
    enum Stage { kWait, kRead, kLock, kConvert, kQueue, kEncode, kSend, kTotal, kStages };
    // Pictures between the hand-over and the write; the link's queue holds far fewer.
    static constexpr std::size_t kInFlight = 32;
    struct InFlight {
        std::atomic<std::uint64_t> pts{UINT64_MAX};  // UINT64_MAX: empty
        std::atomic<std::int64_t> change_seen_ns{0};
        std::atomic<std::int64_t> handed_over_ns{0};
        std::atomic<std::int64_t> out_ns{0};
    };
    InFlight* find(std::uint64_t pts);

    std::array<DurationHistogram, kStages> stages_;
    std::array<InFlight, kInFlight> in_flight_;
    std::atomic<std::size_t> next_slot_{0};
};

}  // namespace tovimar
