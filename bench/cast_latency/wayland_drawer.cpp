/*
 * Draws numbered pictures in a full-screen Wayland window at a fixed frame rate and logs when each
 * was drawn and when it reached the screen. open connects, binds the globals, waits for the
 * compositor to size the window and makes three shared-memory buffers. start draws picture 0 on
 * the caller's thread and waits for its time. A thread then runs run(), which alternates pump,
 * handling events until the next deadline, and draw. A picture's time comes from presentation
 * feedback when the compositor sends it, otherwise from its frame callback's arrival. stop sets
 * the flag that run and pump check, then joins.
 */
#include "bench/cast_latency/wayland_drawer.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <array>
#include <cstring>

#include "presentation-time-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace tovimar::cast_latency {

namespace {

// The plate and the moving area must fit; smaller screens are refused rather than drawn clipped.
constexpr int kSmallestWidth = 640;
constexpr int kSmallestHeight = 360;
// Buffers the window cycles through: one on the screen, one waiting for the next output frame,
// one being drawn.
constexpr std::size_t kBufferCount = 3;
// How long the compositor gets to size the window and to show the first picture.
constexpr std::chrono::seconds kCompositorWait{5};

// Turns a timestamp on the compositor's presentation clock into a steady_clock instant.
// CLOCK_MONOTONIC values are taken directly as steady_clock times. For another clock, if it reads
// 1000.5 s now and the timestamp is 1000.3 s, the instant is 200 ms before steady_clock's now.
Instant instant_of(clockid_t clock, std::uint64_t seconds, std::uint32_t nanoseconds) {
    const auto given = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
    if (clock == CLOCK_MONOTONIC) {
        return Instant(std::chrono::duration_cast<Instant::duration>(given));
    }
    // Another clock: moved onto steady_clock by the two clocks' present difference.
    timespec now{};
    clock_gettime(clock, &now);
    const auto there = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    return std::chrono::steady_clock::now() -
           std::chrono::duration_cast<Instant::duration>(there - given);
}

}  // namespace

// Owns every Wayland object and the memory behind the buffers. The destructor destroys buffers,
// window objects and globals first and disconnects the display last. The static listener callbacks
// get this struct, a Buffer or a heap Feedback as their data.
struct WaylandDrawer::Wayland {
    struct Buffer {
        wl_buffer* buffer = nullptr;
        std::uint32_t* pixels = nullptr;
        // Set when draw attaches the buffer and cleared by the compositor's release event; only a
        // buffer with busy false is drawn into.
        bool busy = false;
    };
    // One is allocated per requested frame callback or presentation feedback and deleted by the
    // event that ends that request.
    struct Feedback {
        WaylandDrawer* drawer = nullptr;
        std::uint32_t number = 0;
    };

    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wp_presentation* presentation = nullptr;
    wl_output* output = nullptr;
    int output_width = 0;  // the output's current mode
    int output_height = 0;
    // Changed by the presentation global's clock_id event; instant_of reads it.
    clockid_t clock = CLOCK_MONOTONIC;
    bool ever_presented = false;  // the compositor gives presentation timestamps
    wl_surface* surface = nullptr;
    xdg_surface* window = nullptr;
    xdg_toplevel* toplevel = nullptr;
    int width = 0;
    int height = 0;
    // Set by the first xdg_surface configure; open waits for it.
    bool configured = false;
    // MAP_FAILED until make_buffers maps the memory, so the destructor unmaps only a real mapping.
    void* memory = MAP_FAILED;
    std::size_t memory_size = 0;
    std::array<Buffer, kBufferCount> buffers{};

    ~Wayland() {
        for (auto& b : buffers) {
            if (b.buffer) {
                wl_buffer_destroy(b.buffer);
            }
        }
        if (memory != MAP_FAILED) {
            munmap(memory, memory_size);
        }
        if (toplevel) {
            xdg_toplevel_destroy(toplevel);
        }
        if (window) {
            xdg_surface_destroy(window);
        }
        if (surface) {
            wl_surface_destroy(surface);
        }
        if (presentation) {
            wp_presentation_destroy(presentation);
        }
        if (output) {
            wl_output_destroy(output);
        }
        if (wm_base) {
            xdg_wm_base_destroy(wm_base);
        }
        if (shm) {
            wl_shm_destroy(shm);
        }
        if (compositor) {
            wl_compositor_destroy(compositor);
        }
        if (registry) {
            wl_registry_destroy(registry);
        }
        if (display) {
            wl_display_disconnect(display);
        }
    }

    // Binds each global this drawer uses as it is announced during the roundtrips in open. Only
    // the first wl_output is bound, so the fallback size is that output's mode. Its listener is
    // attached at once so the mode arrives in the second roundtrip.
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<Wayland*>(data);
        const std::string_view which(interface);
        if (which == wl_compositor_interface.name) {
            self->compositor = static_cast<wl_compositor*>(
                wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4U)));
        } else if (which == wl_shm_interface.name) {
            self->shm =
                static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        } else if (which == xdg_wm_base_interface.name) {
            self->wm_base = static_cast<xdg_wm_base*>(
                wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        } else if (which == wl_output_interface.name && !self->output) {
            self->output =
                static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
            wl_output_add_listener(self->output, &output_listener, self);
        } else if (which == wp_presentation_interface.name) {
            self->presentation = static_cast<wp_presentation*>(
                wl_registry_bind(registry, name, &wp_presentation_interface, 1));
        }
    }
    static void global_remove(void*, wl_registry*, std::uint32_t) {}

    static void output_geometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t,
                                std::int32_t, std::int32_t, const char*, const char*,
                                std::int32_t) {}
    static void output_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                            std::int32_t height, std::int32_t) {
        // Only the mode in use now is kept; the other listed modes are ignored.
        if (flags & WL_OUTPUT_MODE_CURRENT) {
            auto* self = static_cast<Wayland*>(data);
            self->output_width = width;
            self->output_height = height;
        }
    }
    static void output_done(void*, wl_output*) {}
    static void output_scale(void*, wl_output*, std::int32_t) {}
    static void output_text(void*, wl_output*, const char*) {}
    // The last two slots, name and description, share one no-op.
    static constexpr wl_output_listener output_listener{output_geometry, output_mode, output_done,
                                                        output_scale,    output_text, output_text};
    static constexpr wl_registry_listener registry_listener{global, global_remove};

    // A compositor pings to see that the client is alive; the pong answers with the same serial.
    static void ping(void*, xdg_wm_base* base, std::uint32_t serial) {
        xdg_wm_base_pong(base, serial);
    }
    static constexpr xdg_wm_base_listener wm_base_listener{ping};

    static void clock_id(void* data, wp_presentation*, std::uint32_t clock) {
        static_cast<Wayland*>(data)->clock = static_cast<clockid_t>(clock);
    }
    static constexpr wp_presentation_listener presentation_listener{clock_id};

    // The configure must be acknowledged before a buffer is committed; configured ends the wait in
    // open.
    static void window_configure(void* data, xdg_surface* window, std::uint32_t serial) {
        xdg_surface_ack_configure(window, serial);
        static_cast<Wayland*>(data)->configured = true;
    }
    static constexpr xdg_surface_listener window_listener{window_configure};

    static void toplevel_configure(void* data, xdg_toplevel*, std::int32_t width,
                                   std::int32_t height, wl_array*) {
        auto* self = static_cast<Wayland*>(data);
        // A zero size leaves the choice to the window, so the old size is kept. With the first
        // configure it stays 0, and open falls back to the output's mode.
        if (width > 0 && height > 0) {
            self->width = width;
            self->height = height;
        }
    }
    static void toplevel_close(void*, xdg_toplevel*) {}
    static void toplevel_bounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
    static void toplevel_capabilities(void*, xdg_toplevel*, wl_array*) {}
    static constexpr xdg_toplevel_listener toplevel_listener{
        toplevel_configure, toplevel_close, toplevel_bounds, toplevel_capabilities};

    // The compositor no longer reads this buffer, so draw may reuse it.
    static void release(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
    static constexpr wl_buffer_listener buffer_listener{release};

    static void sync_output(void*, struct wp_presentation_feedback*, wl_output*) {}
    static void feedback_presented(void* data, struct wp_presentation_feedback* feedback,
                                   std::uint32_t seconds_high, std::uint32_t seconds_low,
                                   std::uint32_t nanoseconds, std::uint32_t, std::uint32_t,
                                   std::uint32_t, std::uint32_t) {
        auto* given = static_cast<Feedback*>(data);
        // Set before the picture is recorded; from here on frame_done no longer records arrival
        // times.
        given->drawer->wayland_->ever_presented = true;
        // The seconds come in two 32-bit halves: high 1 and low 5 give 4,294,967,301.
        const std::uint64_t seconds = (std::uint64_t{seconds_high} << 32) | seconds_low;
        given->drawer->presented(given->number,
                                 instant_of(given->drawer->wayland_->clock, seconds, nanoseconds));
        wp_presentation_feedback_destroy(feedback);
        delete given;
    }
    // A discarded picture gets no time from this feedback; only the Feedback and the proxy are
    // freed.
    static void feedback_discarded(void* data, struct wp_presentation_feedback* feedback) {
        wp_presentation_feedback_destroy(feedback);
        delete static_cast<Feedback*>(data);
    }
    static void frame_done(void* data, wl_callback* callback, std::uint32_t frame_ms) {
        // The arrival is timed first, before any other work in the handler.
        const Instant now = std::chrono::steady_clock::now();
        auto* given = static_cast<Feedback*>(data);
        given->drawer->frame_done(given->number, frame_ms, now);
        wl_callback_destroy(callback);
        delete given;
    }
    static constexpr wl_callback_listener frame_listener{frame_done};
    static constexpr wp_presentation_feedback_listener feedback_listener{
        sync_output, feedback_presented, feedback_discarded};

    // Handles what has arrived, and waits at most `timeout_ms` for more (0: no wait).
    bool dispatch(int timeout_ms) {
        // Queued events are dispatched until prepare_read succeeds, and outgoing requests are
        // flushed. The socket is then read only if poll found data; otherwise the read is
        // cancelled. A false result means the connection failed.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) {
                return false;
            }
        }
        wl_display_flush(display);
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        if (poll(&fd, 1, timeout_ms) > 0 && (fd.revents & POLLIN)) {
            if (wl_display_read_events(display) < 0) {
                return false;
            }
        } else {
            wl_display_cancel_read(display);
        }
        return wl_display_dispatch_pending(display) >= 0;
    }

    bool make_buffers() {
        // One memfd holds all buffers back to back, four bytes per XRGB pixel. At 1920x1080 each
        // buffer is 8,294,400 bytes and the three together 24,883,200.
        const std::size_t one = static_cast<std::size_t>(width) * height * 4;
        memory_size = one * kBufferCount;
        const int fd = memfd_create("tovimar-drawer", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(memory_size)) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            return false;
        }
        memory = mmap(nullptr, memory_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            close(fd);
            return false;
        }
        // The buffers made from the pool stay valid after the pool is destroyed and the descriptor
        // closed below.
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(memory_size));
        for (std::size_t i = 0; i < kBufferCount; ++i) {
            auto& b = buffers[i];
            b.pixels = reinterpret_cast<std::uint32_t*>(static_cast<char*>(memory) + i * one);
            b.buffer = wl_shm_pool_create_buffer(pool, static_cast<std::int32_t>(i * one), width,
                                                 height, width * 4, WL_SHM_FORMAT_XRGB8888);
            // Each listener gets a pointer into buffers, so the Wayland struct must stay at one
            // address; it lives behind a unique_ptr.
            wl_buffer_add_listener(b.buffer, &buffer_listener, &b);
        }
        wl_shm_pool_destroy(pool);
        close(fd);
        return true;
    }
};

Result<std::unique_ptr<WaylandDrawer>, std::string> WaylandDrawer::open(
    const DrawerOptions& options) {
    // Frame rates outside 1..240 are refused before anything is connected.
    if (options.fps < 1 || options.fps > 240) {
        return unexpected(std::string("the frame rate must be between 1 and 240"));
    }
    auto w = std::make_unique<Wayland>();
    // An empty name passes null, so libwayland picks the display from the environment.
    w->display = wl_display_connect(options.display.empty() ? nullptr : options.display.c_str());
    if (!w->display) {
        return unexpected("cannot connect to the Wayland display \"" + options.display + "\"");
    }
    w->registry = wl_display_get_registry(w->display);
    wl_registry_add_listener(w->registry, &Wayland::registry_listener, w.get());
    // The first roundtrip receives the globals and binds them; the second brings the events of the
    // objects just bound.
    wl_display_roundtrip(w->display);
    wl_display_roundtrip(w->display);  // the output's mode
    if (!w->compositor || !w->shm || !w->wm_base) {
        return unexpected(std::string("the compositor offers no windows with shared memory"));
    }
    // The ping handler needs no data, so none is given.
    xdg_wm_base_add_listener(w->wm_base, &Wayland::wm_base_listener, nullptr);
    if (w->presentation) {
        wp_presentation_add_listener(w->presentation, &Wayland::presentation_listener, w.get());
    }
    w->surface = wl_compositor_create_surface(w->compositor);
    w->window = xdg_wm_base_get_xdg_surface(w->wm_base, w->surface);
    xdg_surface_add_listener(w->window, &Wayland::window_listener, w.get());
    w->toplevel = xdg_surface_get_toplevel(w->window);
    xdg_toplevel_add_listener(w->toplevel, &Wayland::toplevel_listener, w.get());
    xdg_toplevel_set_title(w->toplevel, "Latency pictures");
    xdg_toplevel_set_app_id(w->toplevel, "tovimar-cast-latency");
    // A null output leaves the choice of screen to the compositor.
    xdg_toplevel_set_fullscreen(w->toplevel, nullptr);
    // A first commit with no buffer asks the compositor for the initial configure.
    wl_surface_commit(w->surface);
    const auto limit = std::chrono::steady_clock::now() + kCompositorWait;
    // Events are handled in 100 ms steps for at most kCompositorWait.
    while (!w->configured && std::chrono::steady_clock::now() < limit) {
        if (!w->dispatch(100)) {
            return unexpected(std::string("the Wayland connection broke"));
        }
    }
    if (w->configured && w->width <= 0) {
        // A compositor that makes a window full-screen when it maps (sway) leaves the first size
        // to the window: the output's.
        w->width = w->output_width;
        w->height = w->output_height;
    }
    if (!w->configured || w->width <= 0) {
        return unexpected(std::string("the compositor did not give the window a size"));
    }
    // A 1280x720 screen passes; a 600x800 one fails on its width.
    if (w->width < kSmallestWidth || w->height < kSmallestHeight) {
        return unexpected("the screen is " + std::to_string(w->width) + "x" +
                          std::to_string(w->height) + "; the drawer needs at least " +
                          std::to_string(kSmallestWidth) + "x" + std::to_string(kSmallestHeight));
    }
    if (!w->make_buffers()) {
        return unexpected(std::string("cannot make the window's picture buffers"));
    }
    return std::unique_ptr<WaylandDrawer>(new WaylandDrawer(options, std::move(w)));
}

// wayland_ must be initialised before content_ and canvas_, which read its size. canvas_ holds one
// 32-bit pixel per window pixel in rows of width pixels, starts all zero and is kept between
// pictures.
WaylandDrawer::WaylandDrawer(const DrawerOptions& options, std::unique_ptr<Wayland> wayland)
    : options_(options),
      wayland_(std::move(wayland)),
      content_(std::make_unique<ScreenContent>(options.content, wayland_->width, wayland_->height)),
      canvas_(static_cast<std::size_t>(wayland_->width) * wayland_->height, 0) {}

WaylandDrawer::~WaylandDrawer() {
    // The drawing thread is joined here, before the members it uses, wayland_ among them, are
    // destroyed.
    stop();
}

int WaylandDrawer::width() const {
    return wayland_->width;
}

int WaylandDrawer::height() const {
    return wayland_->height;
}

void WaylandDrawer::draw(std::uint32_t number) {
    auto& w = *wayland_;
    Wayland::Buffer* free = nullptr;
    // While the compositor holds all three buffers, events are handled in 100 ms steps until one
    // is released. A broken connection returns without drawing, so this number is never logged.
    while (!free) {
        for (auto& b : w.buffers) {
            if (!b.busy) {
                free = &b;
                break;
            }
        }
        if (!free && !w.dispatch(100)) {
            return;
        }
    }
    const auto changed = content_->render(number, canvas_, w.width);
    // The buffer last held a picture a few numbers back: all of it is brought up to date, only
    // the areas that changed since the last picture are damaged.
    std::memcpy(free->pixels, canvas_.data(), canvas_.size() * sizeof(std::uint32_t));
    free->busy = true;
    wl_surface_attach(w.surface, free->buffer, 0, 0);
    for (const auto& area : changed) {
        wl_surface_damage_buffer(w.surface, area.x, area.y, area.width, area.height);
    }
    // Both requests must be made before the commit they describe; each gets its own Feedback,
    // freed by its callback.
    if (w.presentation) {
        auto* feedback = wp_presentation_feedback(w.presentation, w.surface);
        wp_presentation_feedback_add_listener(feedback, &Wayland::feedback_listener,
                                              new Wayland::Feedback{this, number});
    }
    wl_callback_add_listener(wl_surface_frame(w.surface), &Wayland::frame_listener,
                             new Wayland::Feedback{this, number});
    // The log entry is made before the commit, so it exists before any event about this picture
    // can be dispatched.
    log_.add();
    wl_surface_commit(w.surface);
    // Flushing sends the commit now rather than at the next dispatch.
    wl_display_flush(w.display);
}

void WaylandDrawer::presented(std::uint32_t number, Instant at) {
    log_.set(number, at);
}

// The frame callback of a commit is done once the compositor has drawn an output frame with that
// picture: its arrival is the picture's instant where the compositor gives no presentation
// timestamp (wlroots' headless output reports every frame as discarded). The callback carries the
// output frame's time, the same for every callback of one frame: when two pictures' callbacks
// share it, both were committed before that frame and only the newer one was ever on the screen
// (a compositor drawing fewer frames than the drawer draws pictures replaces the older unseen).
void WaylandDrawer::frame_done(std::uint32_t number, std::uint32_t frame_ms, Instant at) {
    log_.frame_done(number, frame_ms);
    if (!wayland_->ever_presented) {
        presented(number, at);
    }
}

void WaylandDrawer::pump(Instant until) {
    // Handles events until about a millisecond before until, then sleeps to it on CLOCK_MONOTONIC,
    // taking until's steady_clock count as that clock's time. With 16 ms left, poll waits up to 15
    // ms, and the loop repeats until 1 ms or less is left. stop() ends the event loop early, but
    // the sleep to until still follows; a failed dispatch returns at once.
    do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // poll's millisecond steps would wake a little late: the last part is slept exactly.
        if (left.count() <= 1) {
            break;
        }
        if (!wayland_->dispatch(static_cast<int>(left.count() - 1))) {
            return;
        }
    } while (!stopping_.load());
    // Events that came in during the last poll are handled without waiting.
    wayland_->dispatch(0);
    const auto since = until.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec wake{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
    // The wake time is absolute, so a sleep cut short by a signal is repeated with the same
    // deadline, and a deadline already past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) != 0) {
    }
}

void WaylandDrawer::start() {
    // Only one drawing thread runs; start() does nothing while it exists.
    if (thread_.joinable()) {
        return;
    }
    // Picture 0 is drawn and its time awaited on the caller's thread, in 50 ms steps for up to
    // kCompositorWait, so run can start its deadlines from when picture 0 was shown.
    draw(0);
    const auto limit = std::chrono::steady_clock::now() + kCompositorWait;
    while (!draw_time(0) && std::chrono::steady_clock::now() < limit) {
        if (!wayland_->dispatch(50)) {
            break;
        }
    }
    thread_ = std::thread([this] { run(); });
}

void WaylandDrawer::run() {
    // Whole nanoseconds per picture: 60 fps gives 16,666,666 ns.
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / options_.fps);
    // Deadlines start from picture 0's time, or from now when it never came.
    Instant deadline = draw_time(0).value_or(std::chrono::steady_clock::now());
    std::uint32_t number = 1;
    while (!stopping_.load()) {
        // The log chooses each next deadline from the last one and the interval.
        deadline = log_.next_deadline(deadline, interval);
        pump(deadline);
        // stop() may arrive during the pump; no picture is drawn then.
        if (stopping_.load()) {
            break;
        }
        draw(number++);
    }
}

void WaylandDrawer::stop() {
    // run and pump both read this flag; the join waits for run to leave its loop.
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::uint32_t WaylandDrawer::drawn() const {
    return log_.drawn();
}

std::optional<Instant> WaylandDrawer::draw_time(std::uint32_t number) const {
    return log_.draw_time(number);
}

bool WaylandDrawer::never_shown(std::uint32_t number) const {
    return log_.never_shown(number);
}

std::uint32_t WaylandDrawer::skipped_deadlines() const {
    return log_.skipped_deadlines();
}

}  // namespace tovimar::cast_latency
