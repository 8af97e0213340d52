/*
 * Times the receiver's decoder offline on a saved Annex B H.264 file, and counts the slices per
 * picture in such a file. time_decoding reads the whole file and lets a libavcodec H.264 parser
 * cut it into access units. It hands each unit to the receiver double's PictureDecoder, times only
 * that decode call, and keeps the time of each call that gave a picture; latency_figures turns
 * those times into figures. slices_per_picture needs no decoder: it scans the bytes for start
 * codes and reads two fields at the head of each slice.
 */
#include "bench/cast_latency/decode_timing.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tools/test-receiver/picture_decoder.hpp"

namespace tovimar::cast_latency {

std::optional<LatencyFigures> time_decoding(const std::filesystem::path& stream) {
    std::ifstream file(stream, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    auto decoder = test_receiver::PictureDecoder::open("h264");
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    std::vector<double> times_ms;
    if (decoder && parser && context) {
        // The parser splits the byte stream into access units; it is told where the stream ends
        // (an empty input) so that it gives up the last one too.
        std::size_t offset = 0;
        bool flushed = false;
        while (!flushed) {
            const std::uint8_t* input = bytes.data() + offset;
            // On the last pass left is 0, which the parser takes as the end of the stream, and
            // flushed ends the loop after it; a missing or empty file still gets exactly this one
            // parse call.
            const int left = static_cast<int>(bytes.size() - offset);
            flushed = left == 0;
            std::uint8_t* unit = nullptr;
            int unit_size = 0;
            const int used = av_parser_parse2(parser, context, &unit, &unit_size, input, left,
                                              AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            // A negative return is an error; clamping it keeps the offset from moving backwards.
            offset += static_cast<std::size_t>(std::max(used, 0));
            if (unit_size > 0) {
                std::string error;
                const auto started = std::chrono::steady_clock::now();
                const auto pictures =
                    decoder->decode({unit, static_cast<std::size_t>(unit_size)}, error);
                const auto took = std::chrono::steady_clock::now() - started;
                // A unit that gives no picture adds no time, so the figures are per picture rather
                // than per unit.
                if (!pictures.empty()) {
                    times_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
                }
            }
        }
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    return latency_figures(std::move(times_ms));
}

std::optional<double> slices_per_picture(const std::filesystem::path& stream) {
    std::ifstream file(stream, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    constexpr std::uint8_t kNonIdrSlice = 1;
    constexpr std::uint8_t kIdrSlice = 5;
    std::size_t slices = 0;
    std::size_t pictures = 0;
    // The bound keeps bytes[i + 4], the first byte after the NAL header, inside the buffer. A
    // four-byte start code 00 00 00 01 matches one position later, on its last three bytes.
    for (std::size_t i = 0; i + 4 < bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) {
            continue;
        }
        // The low five bits of the NAL header are its type: a header byte 0x65 gives 5 (IDR
        // slice), and 0x41 gives 1.
        const std::uint8_t type = bytes[i + 3] & 0x1F;
        if (type == kNonIdrSlice || type == kIdrSlice) {
            ++slices;
            // first_mb_in_slice is the header's first Exp-Golomb number: 0 (a picture's first
            // slice) is the single bit 1.
            pictures += (bytes[i + 4] & 0x80) != 0 ? 1 : 0;
        }
        // Together with the loop's ++i, the next look starts at the NAL header byte, past the
        // start code.
        i += 2;
    }
    if (pictures == 0) {
        return std::nullopt;
    }
    // For example, 40 slices over 10 first slices gives 4.0.
    return static_cast<double>(slices) / static_cast<double>(pictures);
}

}  // namespace tovimar::cast_latency
