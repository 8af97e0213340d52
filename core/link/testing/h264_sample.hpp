// Real H.264 access units for tests of the link: a few pictures of one flat colour, encoded with
// libx264 through libavcodec, so that a receiver double can decode them and a test can check what
// arrived (size and colour), not only that bytes arrived.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace tovimar::testing {

struct EncodedPicture {
    std::vector<std::uint8_t> data;
    bool key = false;
    std::int64_t pts = 0;
};

// count pictures of width x height, every pixel Y/U/V = y/u/v; empty when libx264 is missing.
inline std::vector<EncodedPicture> flat_h264(int width, int height, int count, std::uint8_t y,
                                             std::uint8_t u, std::uint8_t v) {
    std::vector<EncodedPicture> pictures;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        return pictures;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = {1, 30};
    context->gop_size = 10;
    context->max_b_frames = 0;
    context->thread_count = 1;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (avcodec_open2(context, codec, nullptr) == 0) {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
        const auto collect = [&] {
            while (avcodec_receive_packet(context, packet) == 0) {
                pictures.push_back(
                    {std::vector<std::uint8_t>(packet->data, packet->data + packet->size),
                     (packet->flags & AV_PKT_FLAG_KEY) != 0, packet->pts});
                av_packet_unref(packet);
            }
        };
        for (int i = 0; i < count; ++i) {
            av_frame_make_writable(frame);
            for (int row = 0; row < height; ++row) {
                std::memset(frame->data[0] + row * frame->linesize[0], y, width);
            }
            for (int row = 0; row < height / 2; ++row) {
                std::memset(frame->data[1] + row * frame->linesize[1], u, width / 2);
                std::memset(frame->data[2] + row * frame->linesize[2], v, width / 2);
            }
            frame->pts = i;
            avcodec_send_frame(context, frame);
            collect();
        }
        avcodec_send_frame(context, nullptr);
        collect();
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return pictures;
}

}  // namespace tovimar::testing
