# Sound capture: the platform-neutral interface, its scripted fake for the engine's tests, and the
# PulseAudio backend (core/capture/pulse/).
pkg_check_modules(TOVIMAR_PULSE REQUIRED IMPORTED_TARGET libpulse)

target_sources(tovimar_capture PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/sound_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_sound_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pulse/process_tree.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pulse/stream_mixer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pulse/pulse_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pulse/pulse_recording.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pulse/pulse_sound_capture.cpp
)
target_link_libraries(tovimar_capture PUBLIC PkgConfig::TOVIMAR_PULSE)

tovimar_test(fake_sound_capture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_sound_capture_test.cpp
    LIBS tovimar_capture
)
tovimar_test(sound_mixing_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse/process_tree_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/pulse/stream_mixer_test.cpp
    LIBS tovimar_capture
)
# Real PulseAudio server, tone-player children; each case records about 3.5 s.
tovimar_test(pulse_sound_capture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse/pulse_sound_capture_test.cpp
    LIBS tovimar_capture
    TIMEOUT 60
)
target_compile_definitions(pulse_sound_capture_test PRIVATE
    TONE_PLAYER_PATH="$<TARGET_FILE:tone-player>")
add_dependencies(pulse_sound_capture_test tone-player)
