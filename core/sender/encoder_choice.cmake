# Encoder choice and probe, and the bitrate controller: the engine's side of the encoders.
target_sources(tovimar_sender PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/encoder_choice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bitrate_controller.cpp
)
target_link_libraries(tovimar_sender PUBLIC tovimar_encode)

tovimar_test(bitrate_controller_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bitrate_controller_test.cpp
    LIBS tovimar_sender)

# Starts the real ffmpeg program and the fake one of tools/fake-ffmpeg.
tovimar_test(encoder_choice_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoder_choice_test.cpp
    LIBS tovimar_sender tovimar_encode_testing)
target_compile_definitions(encoder_choice_test PRIVATE
    FAKE_FFMPEG_PATH="$<TARGET_FILE:fake-ffmpeg>")
add_dependencies(encoder_choice_test fake-ffmpeg)
