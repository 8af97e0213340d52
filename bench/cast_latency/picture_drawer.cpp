/*
 * Chooses the drawer for the requested desktop, Wayland or X11, and returns it through the
 * PictureDrawer interface; a failed open's error text is passed on unchanged.
 */
#include "bench/cast_latency/picture_drawer.hpp"

#include "bench/cast_latency/screen_drawer.hpp"
#include "bench/cast_latency/wayland_drawer.hpp"

namespace tovimar::cast_latency {

namespace {

// Widens a concrete drawer's result to a base-class pointer so both branches of open_drawer return
// one type.
template <class Drawer>
Result<std::unique_ptr<PictureDrawer>, std::string> opened(
    Result<std::unique_ptr<Drawer>, std::string> drawer) {
    if (!drawer) {
        return unexpected(drawer.error());
    }
    return std::unique_ptr<PictureDrawer>(std::move(*drawer));
}

}  // namespace

Result<std::unique_ptr<PictureDrawer>, std::string> open_drawer(const DrawerOptions& options) {
    if (options.desktop == DesktopKind::Wayland) {
        return opened(WaylandDrawer::open(options));
    }
    return opened(ScreenDrawer::open(options));
}

}  // namespace tovimar::cast_latency
