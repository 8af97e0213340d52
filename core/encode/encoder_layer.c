/*
 * The encoder layer over libavcodec: every codec setting of the sender, and the only code that
 * holds libavcodec objects. See encoder_layer.h for the interface and its status convention.
 *
 * A handle keeps one reused input frame, the packet last handed out, and a small queue of
 * packets the codec produced that have not been handed out yet. The interface hands out at most
 * one packet per call, but a codec may hold more than one; if those stayed inside the codec, a
 * later send would be refused with "try again". So every call drains what the codec has ready
 * into the queue, and a send that is refused anyway is retried once after draining.
 */
#include "core/encode/encoder_layer.h"

#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Longest libavcodec error text that goes into an error message. */
#define LIBRARY_TEXT_MAX 127
/* Packets held back before the queue first grows; a low-delay codec holds at most one or two. */
#define INITIAL_QUEUE_CAPACITY 4
/* The environment variable with extra codec options, "key=value,key=value". */
#define EXTRA_OPTIONS_VARIABLE "TOVIMAR_ENC_OPTS"

struct EncoderHandle {
    AVCodecContext* context;
    AVFrame* frame;   /* reused for every input */
    AVPacket* packet; /* the packet last handed out; valid until the next call */
    AVPacket** queue; /* received from the codec, not yet handed out, oldest first */
    int queue_head;
    int queue_count;
    int queue_capacity;
};

static void encoder_error_text(char* errbuf, size_t errlen, const char* step, int code) {
    if (errbuf == NULL || errlen == 0) {
        return;
    }
    if (code < 0) {
        char library_text[LIBRARY_TEXT_MAX + 1];
        memset(library_text, 0, sizeof library_text);
        av_strerror(code, library_text, sizeof library_text);
        snprintf(errbuf, errlen, "%s: %s", step, library_text);
    } else {
        snprintf(errbuf, errlen, "%s", step);
    }
}

static EncoderHandle* handle_alloc(const AVCodec* codec) {
    EncoderHandle* handle = calloc(1, sizeof *handle);
    if (handle == NULL) {
        return NULL;
    }
    handle->context = avcodec_alloc_context3(codec);
    handle->frame = av_frame_alloc();
    handle->packet = av_packet_alloc();
    handle->queue = calloc(INITIAL_QUEUE_CAPACITY, sizeof *handle->queue);
    handle->queue_capacity = INITIAL_QUEUE_CAPACITY;
    if (handle->context == NULL || handle->frame == NULL || handle->packet == NULL ||
        handle->queue == NULL) {
        encoder_free(handle);
        return NULL;
    }
    return handle;
}

void encoder_free(EncoderHandle* handle) {
    if (handle == NULL) {
        return;
    }
    if (handle->queue != NULL) {
        for (int i = 0; i < handle->queue_count; ++i) {
            AVPacket* held = handle->queue[(handle->queue_head + i) % handle->queue_capacity];
            av_packet_free(&held);
        }
        free(handle->queue);
    }
    av_packet_free(&handle->packet);
    av_frame_free(&handle->frame);
    avcodec_free_context(&handle->context);
    free(handle);
}

/* Appends a received packet to the queue, growing it when full. */
static int queue_push(EncoderHandle* handle, AVPacket* packet) {
    if (handle->queue_count == handle->queue_capacity) {
        int capacity = handle->queue_capacity * 2;
        AVPacket** grown = calloc((size_t)capacity, sizeof *grown);
        if (grown == NULL) {
            return AVERROR(ENOMEM);
        }
        for (int i = 0; i < handle->queue_count; ++i) {
            grown[i] = handle->queue[(handle->queue_head + i) % handle->queue_capacity];
        }
        free(handle->queue);
        handle->queue = grown;
        handle->queue_head = 0;
        handle->queue_capacity = capacity;
    }
    handle->queue[(handle->queue_head + handle->queue_count) % handle->queue_capacity] = packet;
    handle->queue_count += 1;
    return 0;
}

/* Moves every packet the codec has ready into the queue. Returns 0, or a negative code other
 * than "try again" and end of stream. */
static int drain_ready(EncoderHandle* handle) {
    for (;;) {
        AVPacket* received = av_packet_alloc();
        if (received == NULL) {
            return AVERROR(ENOMEM);
        }
        int status = avcodec_receive_packet(handle->context, received);
        if (status < 0) {
            av_packet_free(&received);
            return (status == AVERROR(EAGAIN) || status == AVERROR_EOF) ? 0 : status;
        }
        status = queue_push(handle, received);
        if (status < 0) {
            av_packet_free(&received);
            return status;
        }
    }
}

/* Sends the prepared frame; when the codec refuses it because its output is full, drains the
 * output and sends again. Then drains what the frame produced. */
static int send_and_drain(EncoderHandle* handle) {
    int status = avcodec_send_frame(handle->context, handle->frame);
    if (status == AVERROR(EAGAIN)) {
        status = drain_ready(handle);
        if (status < 0) {
            return status;
        }
        status = avcodec_send_frame(handle->context, handle->frame);
    }
    if (status < 0) {
        return status;
    }
    return drain_ready(handle);
}

/* Hands out the oldest queued packet in handle->packet: 1, or 0 when the queue is empty. */
static int hand_out(EncoderHandle* handle) {
    if (handle->queue_count == 0) {
        return 0;
    }
    AVPacket* oldest = handle->queue[handle->queue_head];
    handle->queue_head = (handle->queue_head + 1) % handle->queue_capacity;
    handle->queue_count -= 1;
    av_packet_move_ref(handle->packet, oldest);
    av_packet_free(&oldest);
    return 1;
}

static void set_codec_options(AVDictionary** options, const char* codec_name) {
    if (strcmp(codec_name, "libx264") == 0) {
        av_dict_set(options, "preset", "ultrafast", 0);
        av_dict_set(options, "tune", "zerolatency", 0);
        av_dict_set(options, "x264-params", "repeat-headers=1:aud=0:sliced-threads=1", 0);
    } else if (strcmp(codec_name, "h264_amf") == 0 || strcmp(codec_name, "hevc_amf") == 0) {
        int hevc = codec_name[0] == 'h' && codec_name[1] == 'e';
        av_dict_set(options, "usage", "ultralowlatency", 0);
        av_dict_set(options, "quality", "speed", 0);
        av_dict_set(options, "rc", "cbr", 0);
        av_dict_set(options, "forced_idr", "1", 0);
        if (hevc) {
            av_dict_set(options, "header_insertion_mode", "idr", 0);
        } else {
            av_dict_set(options, "header_spacing", "1", 0);
        }
        av_dict_set(options, "async_depth", "1", 0);
    } else if (strcmp(codec_name, "h264_nvenc") == 0 || strcmp(codec_name, "hevc_nvenc") == 0) {
        av_dict_set(options, "preset", "p1", 0);
        av_dict_set(options, "tune", "ull", 0);
        av_dict_set(options, "rc", "cbr", 0);
        av_dict_set(options, "forced-idr", "1", 0);
        av_dict_set(options, "zerolatency", "1", 0);
        av_dict_set(options, "delay", "0", 0);
    }
    const char* extra = getenv(EXTRA_OPTIONS_VARIABLE);
    if (extra != NULL && extra[0] != '\0') {
        /* Later pairs replace earlier keys; a malformed text keeps the pairs before it. */
        av_dict_parse_string(options, extra, "=", ",", 0);
    }
}

EncoderHandle* encoder_open_video(const char* codec_name, int32_t width, int32_t height,
                                  int32_t fps, int32_t bitrate, int32_t gop, int32_t threads,
                                  char* errbuf, size_t errlen) {
    const AVCodec* codec = codec_name != NULL ? avcodec_find_encoder_by_name(codec_name) : NULL;
    if (codec == NULL) {
        encoder_error_text(errbuf, errlen, "encoder not built in", 0);
        return NULL;
    }
    /* A zero or negative size or rate would divide by zero below or reach the codec unchecked. */
    if (width <= 0 || height <= 0 || fps <= 0 || bitrate < 0 || gop < 0 || threads < 0) {
        encoder_error_text(errbuf, errlen, "open", AVERROR(EINVAL));
        return NULL;
    }
    EncoderHandle* handle = handle_alloc(codec);
    if (handle == NULL) {
        encoder_error_text(errbuf, errlen, "open", AVERROR(ENOMEM));
        return NULL;
    }
    AVCodecContext* context = handle->context;
    context->width = width;
    context->height = height;
    context->time_base = (AVRational){1, 1000000}; /* pts in microseconds */
    context->framerate = (AVRational){fps, 1};
    context->bit_rate = bitrate;
    context->rc_max_rate = bitrate;
    context->rc_buffer_size = (bitrate / fps) * 2;
    context->gop_size = gop;
    context->pix_fmt = AV_PIX_FMT_NV12;
    context->max_b_frames = 0;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
    /* "threads" in the extra options replaces this count. */
    context->thread_count = threads;

    AVDictionary* options = NULL;
    set_codec_options(&options, codec_name);
    int status = avcodec_open2(context, codec, &options);
    av_dict_free(&options);
    if (status < 0) {
        encoder_error_text(errbuf, errlen, "open", status);
        encoder_free(handle);
        return NULL;
    }
    handle->frame->format = context->pix_fmt;
    handle->frame->width = context->width;
    handle->frame->height = context->height;
    status = av_frame_get_buffer(handle->frame, 0);
    if (status < 0) {
        encoder_error_text(errbuf, errlen, "frame buffer", status);
        encoder_free(handle);
        return NULL;
    }
    return handle;
}

int encoder_encode_video(EncoderHandle* handle, const uint8_t* picture, int64_t pts, int force_key,
                         const uint8_t** out_data, int* out_size, int* out_key, int64_t* out_pts) {
    av_packet_unref(handle->packet);
    AVFrame* frame = handle->frame;
    int status = av_frame_make_writable(frame);
    if (status < 0) {
        return status;
    }
    const size_t width = (size_t)frame->width;
    const size_t height = (size_t)frame->height;
    for (size_t row = 0; row < height; ++row) {
        memcpy(frame->data[0] + row * (size_t)frame->linesize[0], picture + row * width, width);
    }
    const uint8_t* chroma = picture + width * height;
    for (size_t row = 0; row < height / 2; ++row) {
        memcpy(frame->data[1] + row * (size_t)frame->linesize[1], chroma + row * width, width);
    }
    frame->pts = pts;
    if (force_key) {
        frame->pict_type = AV_PICTURE_TYPE_I;
        frame->key_frame = 1;
    } else {
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        frame->key_frame = 0;
    }
    status = send_and_drain(handle);
    if (status < 0) {
        return status;
    }
    if (hand_out(handle) == 0) {
        return 0;
    }
    *out_data = handle->packet->data;
    *out_size = handle->packet->size;
    *out_key = (handle->packet->flags & AV_PKT_FLAG_KEY) != 0;
    *out_pts = handle->packet->pts;
    return 1;
}

EncoderHandle* encoder_open_audio(int32_t sample_rate, int32_t channels, int32_t bitrate,
                                  char* errbuf, size_t errlen) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == NULL) {
        encoder_error_text(errbuf, errlen, "AAC encoder not built in", 0);
        return NULL;
    }
    if (sample_rate <= 0 || channels <= 0 || bitrate < 0) {
        encoder_error_text(errbuf, errlen, "open AAC", AVERROR(EINVAL));
        return NULL;
    }
    EncoderHandle* handle = handle_alloc(codec);
    if (handle == NULL) {
        encoder_error_text(errbuf, errlen, "open AAC", AVERROR(ENOMEM));
        return NULL;
    }
    AVCodecContext* context = handle->context;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = sample_rate;
    context->bit_rate = bitrate;
    context->time_base = (AVRational){1, sample_rate};
    context->profile = FF_PROFILE_AAC_LOW;
    av_channel_layout_default(&context->ch_layout, channels);

    int status = avcodec_open2(context, codec, NULL);
    if (status < 0) {
        encoder_error_text(errbuf, errlen, "open AAC", status);
        encoder_free(handle);
        return NULL;
    }
    handle->frame->format = context->sample_fmt;
    handle->frame->nb_samples = context->frame_size;
    status = av_channel_layout_copy(&handle->frame->ch_layout, &context->ch_layout);
    if (status >= 0) {
        status = av_frame_get_buffer(handle->frame, 0);
    }
    if (status < 0) {
        encoder_error_text(errbuf, errlen, "AAC frame buffer", status);
        encoder_free(handle);
        return NULL;
    }
    return handle;
}

int encoder_frame_size(const EncoderHandle* handle) {
    return handle->context->frame_size;
}

int encoder_copy_extradata(const EncoderHandle* handle, uint8_t* buf, int buflen) {
    const AVCodecContext* context = handle->context;
    if (context->extradata == NULL || context->extradata_size <= 0 ||
        context->extradata_size > buflen) {
        return 0;
    }
    memcpy(buf, context->extradata, (size_t)context->extradata_size);
    return context->extradata_size;
}

int encoder_encode_audio(EncoderHandle* handle, const float* samples, const uint8_t** out_data,
                         int* out_size) {
    av_packet_unref(handle->packet);
    AVFrame* frame = handle->frame;
    int status = av_frame_make_writable(frame);
    if (status < 0) {
        return status;
    }
    const int channels = handle->context->ch_layout.nb_channels;
    const int count = frame->nb_samples;
    for (int c = 0; c < channels; ++c) {
        float* plane = (float*)frame->extended_data[c];
        for (int j = 0; j < count; ++j) {
            plane[j] = samples[(size_t)j * (size_t)channels + (size_t)c];
        }
    }
    frame->pts = AV_NOPTS_VALUE; /* the engine stamps sound packets itself */
    status = send_and_drain(handle);
    if (status < 0) {
        return status;
    }
    if (hand_out(handle) == 0) {
        return 0;
    }
    *out_data = handle->packet->data;
    *out_size = handle->packet->size;
    return 1;
}
