# Sound capture: the platform-neutral interface, its scripted fake for the engine's tests, and the
# PulseAudio backend (core/capture/pulse/).
target_sources(tovimar_capture PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/fake_sound_capture.cpp
)

tovimar_test(fake_sound_capture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_sound_capture_test.cpp
    LIBS tovimar_capture
)
