# NV12 conversion and scaling against libyuv and libswscale (both only for this comparison).
find_library(NV12_BENCH_LIBYUV yuv REQUIRED)
pkg_check_modules(NV12_BENCH_SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)

add_executable(nv12_bench ${CMAKE_CURRENT_LIST_DIR}/nv12_bench.cpp)
target_link_libraries(nv12_bench PRIVATE
    tovimar_encode benchmark::benchmark ${NV12_BENCH_LIBYUV} PkgConfig::NV12_BENCH_SWSCALE)
