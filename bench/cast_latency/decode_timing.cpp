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
            const int left = static_cast<int>(bytes.size() - offset);
            flushed = left == 0;
            std::uint8_t* unit = nullptr;
            int unit_size = 0;
            const int used = av_parser_parse2(parser, context, &unit, &unit_size, input, left,
                                              AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            offset += static_cast<std::size_t>(std::max(used, 0));
            if (unit_size > 0) {
                std::string error;
                const auto started = std::chrono::steady_clock::now();
                const auto pictures =
                    decoder->decode({unit, static_cast<std::size_t>(unit_size)}, error);
                const auto took = std::chrono::steady_clock::now() - started;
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

}  // namespace tovimar::cast_latency
