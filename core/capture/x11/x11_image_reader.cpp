/*
 * Reads rectangles of a window or pixmap as BGRA rows, through a MIT-SHM segment when the server
 * can use one and through plain XGetImage otherwise. The reader keeps one XImage and, for shared
 * reads, one segment that is reused while the requested shape stays the same and grown on demand.
 * The returned PixelRows point into that image's memory, which the next read overwrites or frees.
 * If attaching a segment fails, shm_usable_ turns off and every later read takes the plain path.
 */
#include "core/capture/x11/x11_image_reader.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "core/capture/x11/x11_display.hpp"

namespace tovimar {
namespace {

// The channel masks of a BGRA picture as X describes 32-bit TrueColor pixels.
constexpr unsigned long kRedMask = 0xFF0000;
constexpr unsigned long kGreenMask = 0x00FF00;
constexpr unsigned long kBlueMask = 0x0000FF;

// Only 32-bit pixels stored LSBFirst with these masks lie in memory as B, G, R, X bytes; anything
// else is refused rather than converted.
bool is_bgra(const XImage& image) {
    return image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
           image.red_mask == kRedMask && image.green_mask == kGreenMask &&
           image.blue_mask == kBlueMask;
}

ReadFailure unsupported_format(const XImage& image) {
    return ReadFailure{0, std::string(kX11CallFailed) + "unsupported pixel format (" +
                              std::to_string(image.bits_per_pixel) + " bits per pixel, depth " +
                              std::to_string(image.depth) + ")"};
}

}  // namespace

ImageReader::ImageReader(Display* display, bool use_shm)
    : display_(display), shm_usable_(use_shm && XShmQueryExtension(display)) {
    // Same values as a failed shmget and shmat; segment_bytes_ 0 is what marks that no segment
    // exists.
    segment_.shmid = -1;
    segment_.shmaddr = reinterpret_cast<char*>(-1);
}

ImageReader::~ImageReader() {
    release_image();
    release_segment();
}

void ImageReader::release_image() {
    if (image_ != nullptr) {
        if (image_is_shared_) {
            // XDestroyImage would otherwise free the shared memory as if the image owned it.
            image_->data = nullptr;  // the segment is not the image's to free
        }
        XDestroyImage(image_);
        image_ = nullptr;
    }
}

void ImageReader::release_segment() {
    if (segment_bytes_ == 0) {
        return;
    }
    // Trapped so that an error while detaching is recorded instead of reaching the process
    // handler; the sync lets the server detach before our own shmdt.
    XErrorTrap trap(display_);
    XShmDetach(display_, &segment_);
    trap.sync();
    shmdt(segment_.shmaddr);
    segment_bytes_ = 0;
}

bool ImageReader::ensure_segment(std::size_t bytes) {
    if (bytes <= segment_bytes_) {
        return true;
    }
    // The current image points into the old segment, so it goes before the segment does.
    release_image();
    release_segment();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        return false;
    }
    void* address = shmat(id, nullptr, 0);
    // Marked for removal at once: the kernel frees it when both we and the server have detached,
    // also when this process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) {
        return false;
    }
    segment_.shmid = id;
    segment_.shmaddr = static_cast<char*>(address);
    segment_.readOnly = False;
    XErrorTrap trap(display_);
    XShmAttach(display_, &segment_);
    if (trap.sync() != 0) {  // the server cannot reach our memory (another host, a sandbox)
        shmdt(address);
        return false;
    }
    segment_bytes_ = bytes;
    return true;
}

Result<PixelRows, ReadFailure> ImageReader::read(Drawable drawable, Visual* visual, int depth,
                                                 int x, int y, std::uint32_t width,
                                                 std::uint32_t height) {
    if (width == 0 || height == 0) {
        return unexpected(ReadFailure{0, std::string(kX11CallFailed) + "empty picture"});
    }
    if (shm_usable_) {
        auto shared = read_shared(drawable, visual, depth, x, y, width, height);
        // Only a failed segment setup (shm_usable_ now false, no X error) falls through to a plain
        // read. An X error concerns the drawable and would recur on the plain path, so it is
        // returned as is.
        if (shared || shared.error().x_error != 0 || shm_usable_) {
            return shared;
        }
        // The segment could not be set up: plain reads from now on.
    }
    return read_plain(drawable, visual, x, y, width, height);
}

Result<PixelRows, ReadFailure> ImageReader::read_shared(Drawable drawable, Visual* visual,
                                                        int depth, int x, int y,
                                                        std::uint32_t width, std::uint32_t height) {
    // A shared image is reused only for the same width, height and depth, because its
    // bytes_per_line and the segment size depend on them.
    const bool same_shape = image_ != nullptr && image_is_shared_ &&
                            image_->width == static_cast<int>(width) &&
                            image_->height == static_cast<int>(height) && image_->depth == depth;
    if (!same_shape) {
        release_image();
        XImage* image =
            XShmCreateImage(display_, visual, depth, ZPixmap, nullptr, &segment_, width, height);
        if (image == nullptr) {
            return unexpected(ReadFailure{0, std::string(kX11CallFailed) + "XShmCreateImage"});
        }
        if (!is_bgra(*image)) {
            ReadFailure failure = unsupported_format(*image);
            XDestroyImage(image);
            return unexpected(std::move(failure));
        }
        // For example 1920 by 1080 at 4 bytes per pixel: 7680 bytes per line, 8,294,400 bytes in
        // all.
        const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * height;
        if (!ensure_segment(bytes)) {
            XDestroyImage(image);
            shm_usable_ = false;
            return unexpected(ReadFailure{0, std::string(kX11CallFailed) + "MIT-SHM attach"});
        }
        image->data = segment_.shmaddr;
        // XShm finds the segment of an image through obdata.
        image->obdata = reinterpret_cast<char*>(&segment_);
        image_ = image;
        image_is_shared_ = true;
    }
    XErrorTrap trap(display_);
    // XShmGetImage waits for its reply, so an error for this read is in the trap when it returns.
    if (!XShmGetImage(display_, drawable, image_, x, y, AllPlanes) || trap.first_error() != 0) {
        return unexpected(ReadFailure{
            trap.first_error(), x_call_failed_text(display_, "ShmGetImage", trap.first_error())});
    }
    return PixelRows{reinterpret_cast<std::uint8_t*>(image_->data),
                     static_cast<std::uint32_t>(image_->bytes_per_line), width, height};
}

Result<PixelRows, ReadFailure> ImageReader::read_plain(Drawable drawable, Visual* visual, int x,
                                                       int y, std::uint32_t width,
                                                       std::uint32_t height) {
    // A shared image from an earlier read is dropped here, but its segment stays attached for
    // later use.
    release_image();
    XErrorTrap trap(display_);
    XImage* image = XGetImage(display_, drawable, x, y, width, height, AllPlanes, ZPixmap);
    // XGetImage waits for its reply, so an error for this read is already in the trap.
    if (image == nullptr || trap.first_error() != 0) {
        if (image != nullptr) {
            XDestroyImage(image);
        }
        return unexpected(ReadFailure{
            trap.first_error(), x_call_failed_text(display_, "GetImage", trap.first_error())});
    }
    if (image->red_mask == 0 && image->green_mask == 0 && image->blue_mask == 0 &&
        visual != nullptr) {
        // A pixmap has no visual of its own, so X leaves the masks out; they are the window's.
        image->red_mask = visual->red_mask;
        image->green_mask = visual->green_mask;
        image->blue_mask = visual->blue_mask;
    }
    if (!is_bgra(*image)) {
        ReadFailure failure = unsupported_format(*image);
        XDestroyImage(image);
        return unexpected(std::move(failure));
    }
    image_ = image;
    image_is_shared_ = false;
    return PixelRows{reinterpret_cast<std::uint8_t*>(image_->data),
                     static_cast<std::uint32_t>(image_->bytes_per_line), width, height};
}

}  // namespace tovimar
