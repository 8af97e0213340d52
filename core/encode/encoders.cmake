# The encoders: the C layer over libavcodec, the in-process video and AAC encoders, and the
# external ffmpeg encoder with its access-unit splitter.
pkg_check_modules(ENCODERS_LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil)

target_sources(tovimar_encode PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/encoder_layer.c
    ${CMAKE_CURRENT_LIST_DIR}/layer_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inproc_encoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/aac_encoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x264_threads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usable_cores_posix.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_quota.cpp
)
target_link_libraries(tovimar_encode PRIVATE PkgConfig::ENCODERS_LIBAV)

tovimar_test(inproc_encoder_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/inproc_encoder_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/aac_encoder_test.cpp
    LIBS tovimar_encode_testing PkgConfig::ENCODERS_LIBAV)

tovimar_test(x264_threads_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/x264_threads_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/cpu_quota_test.cpp
    LIBS tovimar_encode_testing)

target_sources(tovimar_encode PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/access_unit_splitter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_process_posix.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_encoder.cpp
)

tovimar_test(child_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/child_process_test.cpp
    LIBS tovimar_encode)

tovimar_test(access_unit_splitter_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/access_unit_splitter_test.cpp
    LIBS tovimar_encode)

# Runs the real ffmpeg program (Debian's, with libx264) and the fake one of tools/fake-ffmpeg.
tovimar_test(ffmpeg_encoder_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_encoder_test.cpp
    LIBS tovimar_encode_testing)
target_compile_definitions(ffmpeg_encoder_test PRIVATE
    FAKE_FFMPEG_PATH="$<TARGET_FILE:fake-ffmpeg>")
add_dependencies(ffmpeg_encoder_test fake-ffmpeg)

# libFuzzer target for the splitter (clang, TOVIMAR_FUZZ=ON); the code under test is compiled
# straight into it so the fuzzing flags never reach the encode library.
if(TOVIMAR_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(encode_fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
        -fno-omit-frame-pointer)
    add_executable(access_unit_splitter_fuzz
        ${CMAKE_CURRENT_LIST_DIR}/fuzz/access_unit_splitter_fuzz.cpp
        ${CMAKE_CURRENT_LIST_DIR}/access_unit_splitter.cpp)
    target_include_directories(access_unit_splitter_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(access_unit_splitter_fuzz PRIVATE ${encode_fuzz_flags})
    target_link_options(access_unit_splitter_fuzz PRIVATE ${encode_fuzz_flags})
endif()
