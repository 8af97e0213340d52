# The Wayland layer of picture capture: the xdg-desktop-portal ScreenCast session (GDBus) and its
# PipeWire stream (core/capture/portal/), chosen at run time beside the X11 layer.
pkg_check_modules(TOVIMAR_PORTAL REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0 libpipewire-0.3)

set(TOVIMAR_PORTAL_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/portal/capture_layer_choice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/portal/share_token_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/portal/stream_format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/portal/portal_bus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/portal/pipewire_stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/portal/portal_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/portal/portal_platform.cpp)
target_sources(tovimar_capture PRIVATE ${TOVIMAR_PORTAL_SOURCES})
# GLib, PipeWire and Xlib headers do not mix in one unity file (Xlib's macros).
set_source_files_properties(${TOVIMAR_PORTAL_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/picture_capture.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_link_libraries(tovimar_capture PUBLIC PkgConfig::TOVIMAR_PORTAL)

# Without a Wayland session: the remembered token, the layer choice, the formats asked for, the
# copy of red-first pictures, the readable size of a buffer, the crop region and the session's end.
tovimar_test(portal_capture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal/share_token_file_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/portal/capture_layer_choice_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/portal/stream_format_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/portal/portal_session_state_test.cpp
    LIBS tovimar_capture)

# On the headless Wayland session (scripts/lib/wayland.sh), in the stage that starts it.
tovimar_test(portal_session_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal/portal_session_test.cpp
    LIBS tovimar_capture
    LABELS wayland
    TIMEOUT 240)
tovimar_test(pipewire_stream_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal/pipewire_stream_test.cpp
    LIBS tovimar_capture
    LABELS wayland)
