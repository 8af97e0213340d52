# Framing and reading of the link's wire format.
add_executable(link_frames_bench ${CMAKE_CURRENT_LIST_DIR}/link_frames_bench.cpp)
target_link_libraries(link_frames_bench PRIVATE tovimar_link benchmark::benchmark)
