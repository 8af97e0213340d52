# Source lists and picture capture, with the X11 layer behind them and a scripted fake for the
# engine's tests.
pkg_check_modules(TOVIMAR_X11 REQUIRED IMPORTED_TARGET
    x11 xext xcomposite xdamage xfixes xrandr xres)

target_sources(tovimar_capture PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/source_lists.cpp
    ${CMAKE_CURRENT_LIST_DIR}/picture_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_picture_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_display.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_monitors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_image_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_cursor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/picture_change.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_capture_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_platform.cpp)
target_link_libraries(tovimar_capture PUBLIC PkgConfig::TOVIMAR_X11)
