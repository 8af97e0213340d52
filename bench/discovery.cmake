# Receiver discovery: when the first answer arrives inside a browse (real mDNS in the private network
# of scripts/lib/netns.sh), and what one answer costs to turn into a receiver record.
add_executable(discovery_bench ${CMAKE_CURRENT_LIST_DIR}/discovery_bench.cpp)
target_link_libraries(discovery_bench PRIVATE tovimar_link benchmark::benchmark)
target_compile_definitions(discovery_bench PRIVATE
    TOVIMAR_ANNOUNCE_PATH="$<TARGET_FILE:tovimar-announce>")
add_dependencies(discovery_bench tovimar-announce)
