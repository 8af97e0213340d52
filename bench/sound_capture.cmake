# Sound capture: mixing cost and the CPU share of a real PulseAudio capture.
add_executable(sound_capture_bench ${CMAKE_CURRENT_LIST_DIR}/sound_capture_bench.cpp)
target_link_libraries(sound_capture_bench PRIVATE tovimar_capture benchmark::benchmark)
target_compile_definitions(sound_capture_bench PRIVATE TONE_PLAYER_PATH="$<TARGET_FILE:tone-player>")
add_dependencies(sound_capture_bench tone-player)
