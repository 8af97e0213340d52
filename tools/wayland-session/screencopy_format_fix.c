/* A test aid for the headless Wayland session of Debian 12 (scripts/lib/wayland.sh), preloaded into
 * xdg-desktop-portal-wlr 0.7.0 only; never part of the product.
 *
 * That release of the wlroots portal backend refuses every ScreenCast Start on a machine without a
 * GPU ("unable to receive a valid format from wlr_screencopy"): it checks its own interface
 * version where it means the screencopy protocol's, and then waits for a linux_dmabuf event of
 * zwlr_screencopy_frame_v1 that a compositor rendering with pixman never sends. Later releases
 * (0.8.0 on) no longer do.
 *
 * This library wraps wl_proxy_add_listener: for a zwlr_screencopy_frame_v1 it installs a copy of
 * the backend's listener whose `buffer` handler first delivers a linux_dmabuf event of the same
 * size with the matching DRM format, then the real `buffer` event. The backend is then content;
 * without a GPU it still has no DMA-BUF to allocate, so the stream it offers is shared memory. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client-core.h>

/* The events of zwlr_screencopy_frame_v1 version 3, in protocol order. */
struct screencopy_frame_listener {
    void (*buffer)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                   uint32_t height, uint32_t stride);
    void (*flags)(void* data, struct wl_proxy* frame, uint32_t flags);
    void (*ready)(void* data, struct wl_proxy* frame, uint32_t tv_sec_hi, uint32_t tv_sec_lo,
                  uint32_t tv_nsec);
    void (*failed)(void* data, struct wl_proxy* frame);
    void (*damage)(void* data, struct wl_proxy* frame, uint32_t x, uint32_t y, uint32_t width,
                   uint32_t height);
    void (*linux_dmabuf)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                         uint32_t height);
    void (*buffer_done)(void* data, struct wl_proxy* frame);
};

/* Our copy of one of the backend's listeners; `copy` comes first, so the listener pointer that
 * wl_proxy_get_listener returns is the wrapper's address. */
struct wrapped_listener {
    struct screencopy_frame_listener copy;
    const struct screencopy_frame_listener* original;
};

enum { max_listeners = 8 };
static struct wrapped_listener wrapped[max_listeners];
static int wrapped_count;
static pthread_mutex_t wrapped_lock = PTHREAD_MUTEX_INITIALIZER;

/* wl_shm's two codes that differ from DRM's fourcc; every other wl_shm code is the fourcc. */
static uint32_t drm_format_of_shm(uint32_t shm_format) {
    if (shm_format == 0)
        return 0x34325241; /* ARGB8888: 'AR24' */
    if (shm_format == 1)
        return 0x34325258; /* XRGB8888: 'XR24' */
    return shm_format;
}

static void buffer_then_format(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                               uint32_t height, uint32_t stride) {
    const struct wrapped_listener* self =
        (const struct wrapped_listener*)wl_proxy_get_listener(frame);
    if (self->original->linux_dmabuf)
        self->original->linux_dmabuf(data, frame, drm_format_of_shm(format), width, height);
    if (self->original->buffer)
        self->original->buffer(data, frame, format, width, height, stride);
}

static const void* wrap(const struct screencopy_frame_listener* original) {
    const void* result = original;
    pthread_mutex_lock(&wrapped_lock);
    for (int i = 0; i < wrapped_count; ++i) {
        if (wrapped[i].original == original) {
            result = &wrapped[i].copy;
            goto done;
        }
    }
    if (wrapped_count < max_listeners) {
        struct wrapped_listener* slot = &wrapped[wrapped_count++];
        slot->copy = *original;
        slot->copy.buffer = buffer_then_format;
        slot->original = original;
        result = &slot->copy;
    }
done:
    pthread_mutex_unlock(&wrapped_lock);
    return result;
}

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
    static int (*real)(struct wl_proxy*, void (**)(void), void*);
    if (!real) {
        real = (int (*)(struct wl_proxy*, void (**)(void), void*))dlsym(RTLD_NEXT,
                                                                        "wl_proxy_add_listener");
        if (!real)
            abort();
    }
    const char* name = wl_proxy_get_class(proxy);
    if (name && strcmp(name, "zwlr_screencopy_frame_v1") == 0 && implementation)
        implementation =
            (void (**)(void))wrap((const struct screencopy_frame_listener*)implementation);
    return real(proxy, implementation, data);
}
