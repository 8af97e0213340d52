# Sound capture: the platform-neutral interface, its scripted fake for the engine's tests, and the
# PulseAudio backend (core/capture/pulse/).
pkg_check_modules(TOVIMAR_PULSE REQUIRED IMPORTED_TARGET libpulse)

target_sources(tovimar_capture PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/sound_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pulse/process_tree.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pulse/stream_mixer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pulse/pulse_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pulse/pulse_recording.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pulse/pulse_sound_capture.cpp
)
target_link_libraries(tovimar_capture PUBLIC PkgConfig::TOVIMAR_PULSE)

tovimar_test(sound_mixing_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse/process_tree_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/pulse/stream_mixer_test.cpp
    LIBS tovimar_capture
)
# The programs the sound tests and the benchmark listen to: tone-player children and private
# PulseAudio servers.
add_library(tovimar_sound_test_peers STATIC
    ${CMAKE_CURRENT_LIST_DIR}/pulse/testing/sound_test_peers.cpp)
target_include_directories(tovimar_sound_test_peers PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(tovimar_sound_test_peers PRIVATE
    TONE_PLAYER_PATH="$<TARGET_FILE:tone-player>")
add_dependencies(tovimar_sound_test_peers tone-player)

# A real PulseAudio server (PULSE_SERVER, and private ones) with tone-player children; each case
# records until it has heard its tones, a few seconds.
tovimar_test(pulse_sound_capture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse/pulse_sound_capture_test.cpp
    LIBS tovimar_capture tovimar_sound_test_peers
    TIMEOUT 150
)
