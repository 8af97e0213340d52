# Sound capture: mixing cost and the CPU share of a real PulseAudio capture.
add_executable(sound_capture_bench ${CMAKE_CURRENT_LIST_DIR}/sound_capture_bench.cpp)
target_link_libraries(sound_capture_bench PRIVATE
    tovimar_capture tovimar_sound_test_peers benchmark::benchmark)
