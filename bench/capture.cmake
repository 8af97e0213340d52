# Picture capture on X11: the cost of one screen and one window read, and the capture thread's
# CPU share on a still and on a moving screen. Runs on X servers of its own.
add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
target_link_libraries(capture_bench PRIVATE
    tovimar_capture tovimar_x11_test_support benchmark::benchmark)
