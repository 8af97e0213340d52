/*
 * Decodes H.264 or H.265 access units with libavcodec into Picture copies that tests can measure.
 * open() finds the decoder and allocates the context, packet and frame that Codec owns, then opens
 * the context; decode() copies each access unit into the reused packet, sends it and drains every
 * finished frame, copying 8-bit planar YUV ones into tightly packed planes. Codec frees all three
 * objects when it goes, on open's failed paths too. Picture::mean_yuv averages each plane over a
 * luma rectangle scaled down to that plane's resolution.
 */
#include "tools/test-receiver/picture_decoder.hpp"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace tovimar::test_receiver {

struct PictureDecoder::Codec {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~Codec() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

namespace {

std::string av_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Copies an 8-bit planar YUV frame; other formats give nothing.
std::optional<Picture> copy_picture(const AVFrame& frame) {
    const AVPixFmtDescriptor* format =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    if (!format || !(format->flags & AV_PIX_FMT_FLAG_PLANAR) || format->nb_components < 3 ||
        format->comp[0].depth != 8) {
        return std::nullopt;
    }
    Picture picture;
    picture.width = frame.width;
    picture.height = frame.height;
    picture.chroma_shift_x = format->log2_chroma_w;
    picture.chroma_shift_y = format->log2_chroma_h;
    for (int plane = 0; plane < 3; ++plane) {
        const int shift_x = plane == 0 ? 0 : format->log2_chroma_w;
        const int shift_y = plane == 0 ? 0 : format->log2_chroma_h;
        // Negate, shift, negate rounds up: a 5-pixel-wide 4:2:0 frame gives -((-5)>>1) = 3 chroma
        // columns, not 2.
        const int width = -((-frame.width) >> shift_x);
        const int height = -((-frame.height) >> shift_y);
        picture.plane_width[plane] = width;
        picture.plane_height[plane] = height;
        auto& bytes = picture.planes[plane];
        bytes.resize(static_cast<std::size_t>(width) * height);
        for (int row = 0; row < height; ++row) {
            // Copied row by row because linesize may exceed the width with padding; the copy packs
            // rows at plane_width.
            std::memcpy(
                bytes.data() + static_cast<std::size_t>(row) * width,
                frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane],
                static_cast<std::size_t>(width));
        }
    }
    return picture;
}

}  // namespace

std::array<double, 3> Picture::mean_yuv(int x, int y, int w, int h) const {
    std::array<double, 3> means{};
    for (int plane = 0; plane < 3; ++plane) {
        const int shift_x = plane == 0 ? 0 : chroma_shift_x;
        const int shift_y = plane == 0 ? 0 : chroma_shift_y;
        // Luma edges are shifted to plane coordinates and clamped, with right never below left:
        // x=10, w=20 in 4:2:0 covers chroma columns 5 to 14, and a rectangle wholly outside gives
        // count 0 and mean 0.
        const int left = std::clamp(x >> shift_x, 0, plane_width[plane]);
        const int top = std::clamp(y >> shift_y, 0, plane_height[plane]);
        const int right = std::clamp((x + w) >> shift_x, left, plane_width[plane]);
        const int bottom = std::clamp((y + h) >> shift_y, top, plane_height[plane]);
        double sum = 0;
        for (int row = top; row < bottom; ++row) {
            for (int column = left; column < right; ++column) {
                sum += planes[plane][static_cast<std::size_t>(row) * plane_width[plane] + column];
            }
        }
        const double count = static_cast<double>(right - left) * (bottom - top);
        means[plane] = count > 0 ? sum / count : 0.0;
    }
    return means;
}

PictureDecoder::PictureDecoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}
PictureDecoder::~PictureDecoder() = default;

std::unique_ptr<PictureDecoder> PictureDecoder::open(const std::string& name) {
    const AVCodec* decoder =
        avcodec_find_decoder(name == "h265" ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!decoder) {
        return nullptr;
    }
    auto codec = std::make_unique<Codec>();
    codec->context = avcodec_alloc_context3(decoder);
    codec->packet = av_packet_alloc();
    codec->frame = av_frame_alloc();
    // Codec's destructor frees whichever of the three were allocated, so these early returns leave
    // nothing behind.
    if (!codec->context || !codec->packet || !codec->frame) {
        return nullptr;
    }
    codec->context->thread_count = 1;
    // Broken input is counted in the observations; libavcodec need not print it too.
    av_log_set_level(AV_LOG_FATAL);
    if (avcodec_open2(codec->context, decoder, nullptr) < 0) {
        return nullptr;
    }
    return std::unique_ptr<PictureDecoder>(new PictureDecoder(std::move(codec)));
}

std::vector<Picture> PictureDecoder::decode(std::span<const std::uint8_t> access_unit,
                                            std::string& error) {
    std::vector<Picture> pictures;
    // The packet is refilled for each access unit and unreferenced right after sending, so it is
    // empty again before the next call.
    if (av_new_packet(codec_->packet, static_cast<int>(access_unit.size())) < 0) {
        error = "out of memory";
        return pictures;
    }
    std::copy(access_unit.begin(), access_unit.end(), codec_->packet->data);
    int result = avcodec_send_packet(codec_->context, codec_->packet);
    av_packet_unref(codec_->packet);
    if (result < 0) {
        error = av_text(result);
        return pictures;
    }
    // One packet may finish none, one or several frames; draining stops at EAGAIN (more input
    // needed) or EOF, the two normal ends.
    while ((result = avcodec_receive_frame(codec_->context, codec_->frame)) == 0) {
        if (auto picture = copy_picture(*codec_->frame)) {
            pictures.push_back(std::move(*picture));
        } else {
            // An unsupported frame is skipped and named in error, while pictures already copied
            // are still returned.
            error = "a picture format other than 8-bit planar YUV";
        }
        av_frame_unref(codec_->frame);
    }
    if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
        // Any other code sets error, overwriting an earlier text, yet the pictures gathered so far
        // are still returned.
        error = av_text(result);
    }
    return pictures;
}

}  // namespace tovimar::test_receiver
