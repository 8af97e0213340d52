# Source lists and picture capture, with the X11 layer behind them and a scripted fake for the
# engine's tests.
pkg_check_modules(TOVIMAR_X11 REQUIRED IMPORTED_TARGET
    x11 xext xcomposite xdamage xfixes xrandr xres)

target_sources(tovimar_capture PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/source_lists.cpp
    ${CMAKE_CURRENT_LIST_DIR}/picture_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_display.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_monitors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/followed_monitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_image_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_cursor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/picture_change.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_capture_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_platform.cpp)
target_link_libraries(tovimar_capture PUBLIC PkgConfig::TOVIMAR_X11)

# Tests. The X11 ones run on the shared test display ($DISPLAY) and on X servers of their own.
add_executable(tovimar_x11_test_window ${CMAKE_CURRENT_LIST_DIR}/x11/testing/test_window_main.cpp)
target_link_libraries(tovimar_x11_test_window PRIVATE PkgConfig::TOVIMAR_X11)

add_library(tovimar_x11_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/x11/testing/x_test_support.cpp)
target_link_libraries(tovimar_x11_test_support PUBLIC tovimar_capture)
target_compile_definitions(tovimar_x11_test_support PRIVATE
    TOVIMAR_TEST_WINDOW_PROGRAM="$<TARGET_FILE:tovimar_x11_test_window>")
add_dependencies(tovimar_x11_test_support tovimar_x11_test_window)

tovimar_test(source_lists_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/source_lists_test.cpp
    LIBS tovimar_capture)
tovimar_test(picture_capture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_capture_test.cpp
    LIBS tovimar_capture_testing)
tovimar_test(sink_readiness_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sink_readiness_test.cpp
    LIBS tovimar_capture)
tovimar_test(x11_picture_change_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11/picture_change_test.cpp
    LIBS tovimar_capture)
tovimar_test(x11_followed_monitor_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11/followed_monitor_test.cpp
    LIBS tovimar_capture)
tovimar_test(x11_lists_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11/x11_lists_test.cpp
    LIBS tovimar_x11_test_support)
tovimar_test(x11_capture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11/x11_capture_test.cpp
    LIBS tovimar_x11_test_support)

# The capture inside a GTK 3 program, as in the desktop application (GTK only for this test).
pkg_check_modules(X11_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
tovimar_test(x11_host_toolkit_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11/x11_host_toolkit_test.cpp
    LIBS tovimar_x11_test_support PkgConfig::X11_TEST_GTK)
