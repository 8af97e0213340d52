/*
 * Turns 0x00RRGGBB screen pixels into the receiver's packed 4:2:0 Picture with libswscale, grabs
 * the root window of an X display, and encodes pictures with libx264 through libavcodec. The usual
 * path is read_screen, then to_picture, then X264::encode. encode copies rows by the picture's own
 * plane sizes, so the picture is made at the width and height the encoder was opened with.
 */
#include "bench/cast_latency/test_pictures.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace tovimar::cast_latency::testing {

test_receiver::Picture to_picture(std::span<const std::uint32_t> pixels, int width, int height,
                                  int stride, int out_width, int out_height) {
    test_receiver::Picture picture;
    picture.width = out_width;
    picture.height = out_height;
    // Chroma planes are half size rounded up: a 1281x721 output gives 641x361 chroma planes.
    picture.plane_width = {out_width, (out_width + 1) / 2, (out_width + 1) / 2};
    picture.plane_height = {out_height, (out_height + 1) / 2, (out_height + 1) / 2};
    // Each plane is packed with no row padding, so its width doubles as its line size in
    // sws_scale.
    for (int plane = 0; plane < 3; ++plane) {
        picture.planes[plane].resize(static_cast<std::size_t>(picture.plane_width[plane]) *
                                     picture.plane_height[plane]);
    }
    // On a little-endian machine a 0x00RRGGBB value lies in memory as B, G, R, 0, which is the
    // BGR0 layout.
    SwsContext* scaler =
        sws_getContext(width, height, AV_PIX_FMT_BGR0, out_width, out_height, AV_PIX_FMT_YUV420P,
                       SWS_BILINEAR, nullptr, nullptr, nullptr);
    const auto* source = reinterpret_cast<const std::uint8_t*>(pixels.data());
    const int source_pitch = stride * 4;
    std::uint8_t* planes[3] = {picture.planes[0].data(), picture.planes[1].data(),
                               picture.planes[2].data()};
    sws_scale(scaler, &source, &source_pitch, 0, height, planes, picture.plane_width.data());
    sws_freeContext(scaler);
    return picture;
}

std::vector<std::uint32_t> read_screen(const std::string& display_name, int& width, int& height) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) {
        return {};
    }
    // width and height are set before the image is read, so they hold the screen size even when
    // the result is empty; they are left alone when the display cannot be opened.
    width = DisplayWidth(display, DefaultScreen(display));
    height = DisplayHeight(display, DefaultScreen(display));
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
    std::vector<std::uint32_t> pixels;
    if (image) {
        pixels.resize(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                pixels[static_cast<std::size_t>(y) * width + x] =
                    static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFU;
            }
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixels;
}

// Owns the codec context, frame and packet; when open returns early, the unique_ptr frees whatever
// was already allocated.
struct X264::Context {
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    ~Context() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
    }
};

X264::X264(std::unique_ptr<Context> context) : context_(std::move(context)) {}
X264::~X264() = default;

std::unique_ptr<X264> X264::open(int width, int height, int fps, int bitrate) {
    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (!encoder) {
        return nullptr;
    }
    auto context = std::make_unique<Context>();
    context->codec = avcodec_alloc_context3(encoder);
    context->frame = av_frame_alloc();
    context->packet = av_packet_alloc();
    if (!context->codec || !context->frame || !context->packet) {
        return nullptr;
    }
    context->codec->width = width;
    context->codec->height = height;
    context->codec->time_base = {1, fps};
    context->codec->framerate = {fps, 1};
    context->codec->pix_fmt = AV_PIX_FMT_YUV420P;
    context->codec->bit_rate = bitrate;
    context->codec->rc_max_rate = bitrate;
    // The rate buffer holds two pictures' worth of bits: 4,000,000 bit/s at 30 fps gives 133,333
    // times 2, so 266,666 bits.
    context->codec->rc_buffer_size = bitrate / fps * 2;
    // A key picture every two seconds: 60 pictures at 30 fps.
    context->codec->gop_size = 2 * fps;
    context->codec->max_b_frames = 0;
    av_opt_set(context->codec->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->codec->priv_data, "tune", "zerolatency", 0);
    if (avcodec_open2(context->codec, encoder, nullptr) < 0) {
        return nullptr;
    }
    context->frame->format = AV_PIX_FMT_YUV420P;
    context->frame->width = width;
    context->frame->height = height;
    // The frame's line sizes may exceed the width, which is why encode copies row by row.
    if (av_frame_get_buffer(context->frame, 0) < 0) {
        return nullptr;
    }
    return std::unique_ptr<X264>(new X264(std::move(context)));
}

std::vector<std::uint8_t> X264::encode(const test_receiver::Picture& picture) {
    AVFrame* frame = context_->frame;
    // The encoder may still hold the previous picture's buffers; this gives the frame buffers it
    // can write.
    if (av_frame_make_writable(frame) < 0) {
        return {};
    }
    for (int plane = 0; plane < 3; ++plane) {
        for (int row = 0; row < picture.plane_height[plane]; ++row) {
            std::memcpy(
                frame->data[plane] + static_cast<std::ptrdiff_t>(row) * frame->linesize[plane],
                picture.planes[plane].data() +
                    static_cast<std::size_t>(row) * picture.plane_width[plane],
                static_cast<std::size_t>(picture.plane_width[plane]));
        }
    }
    // With the time base 1/fps, pts counts pictures from 0.
    frame->pts = pts_++;
    std::vector<std::uint8_t> unit;
    if (avcodec_send_frame(context_->codec, frame) < 0) {
        return unit;
    }
    // Every packet ready is appended; the result is empty when the send fails or the encoder has
    // nothing out yet.
    while (avcodec_receive_packet(context_->codec, context_->packet) == 0) {
        unit.insert(unit.end(), context_->packet->data,
                    context_->packet->data + context_->packet->size);
        av_packet_unref(context_->packet);
    }
    return unit;
}

}  // namespace tovimar::cast_latency::testing
