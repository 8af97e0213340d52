// How long the receiver's decoder takes per picture on a stream that was received, timed offline
// from the saved stream with the same decoder code (libavcodec through the receiver double's
// PictureDecoder, picture copy included), so that the receiver's share of the latency can be told
// apart from the sender's and the link's.
#pragma once

#include <filesystem>
#include <optional>

#include "bench/cast_latency/run_summary.hpp"

namespace tovimar::cast_latency {

// Decodes a raw H.264 stream (Annex B) picture by picture; the figures of the per-picture times,
// or nothing when no picture came out.
std::optional<LatencyFigures> time_decoding(const std::filesystem::path& stream);

// How many slices the sender cut each picture of a raw H.264 stream into, on average (x264 makes
// one per thread), or nothing when the stream has no picture.
std::optional<double> slices_per_picture(const std::filesystem::path& stream);

}  // namespace tovimar::cast_latency
