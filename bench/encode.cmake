# x264 encode latency per 1080p picture with the cast's encoder settings.
add_executable(encode_bench
    ${CMAKE_CURRENT_LIST_DIR}/encode_bench.cpp)
target_link_libraries(encode_bench PRIVATE tovimar_encode_testing benchmark::benchmark)
