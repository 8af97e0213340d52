/*
 * The encoder layer: the only code of the sender that touches libavcodec. It keeps every codec
 * setting in one place behind a plain C interface of opaque handles, status codes and error texts
 * written into caller buffers, so the C++ owners above it never see a libavcodec type.
 *
 * Status convention of the encode calls: 1 = one packet produced, 0 = no packet yet, negative =
 * the libavcodec error code. A packet's data pointer stays valid until the next call on the same
 * handle. A handle is used by one thread at a time; different handles are independent.
 */
#ifndef TOVIMAR_ENCODE_ENCODER_LAYER_H
#define TOVIMAR_ENCODE_ENCODER_LAYER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EncoderHandle EncoderHandle;

/* Opens the libavcodec video encoder `codec_name` for NV12 pictures with `threads` worker threads
 * (0: the library chooses). Returns null on failure with the error text (zero-terminated,
 * truncated to errlen) in errbuf. */
EncoderHandle* encoder_open_video(const char* codec_name, int32_t width, int32_t height,
                                  int32_t fps, int32_t bitrate, int32_t gop, int32_t threads,
                                  char* errbuf, size_t errlen);

/* Encodes one packed NV12 picture (rows of `width` bytes, the Y plane then the interleaved UV
 * plane). On status 1 the outputs describe the packet. */
int encoder_encode_video(EncoderHandle* handle, const uint8_t* picture, int64_t pts, int force_key,
                         const uint8_t** out_data, int* out_size, int* out_key, int64_t* out_pts);

/* Opens the AAC-LC encoder for interleaved 32-bit float sound. */
EncoderHandle* encoder_open_audio(int32_t sample_rate, int32_t channels, int32_t bitrate,
                                  char* errbuf, size_t errlen);

/* Samples per channel in one audio frame (1024 for AAC-LC). */
int encoder_frame_size(const EncoderHandle* handle);

/* Copies the codec's global header into buf. Returns its size, or 0 when there is none or it
 * is larger than buflen (nothing is copied then). */
int encoder_copy_extradata(const EncoderHandle* handle, uint8_t* buf, int buflen);

/* Encodes one frame of channels x frame size interleaved samples. */
int encoder_encode_audio(EncoderHandle* handle, const float* samples, const uint8_t** out_data,
                         int* out_size);

/* Frees everything the handle owns; null is allowed. */
void encoder_free(EncoderHandle* handle);

#ifdef __cplusplus
}
#endif

#endif
