# Screen-to-decoded latency, sender CPU and memory of a cast, beside the ffmpeg pipeline a Linux
# user would run instead; bench/cast_latency/run starts what it needs and writes the results.
include(${CMAKE_CURRENT_LIST_DIR}/cast_latency/CMakeLists.txt)
