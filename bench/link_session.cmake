# The link session: queuing cost per packet, connection time and throughput on loopback.
add_executable(link_session_bench ${CMAKE_CURRENT_LIST_DIR}/link_session_bench.cpp)
target_link_libraries(link_session_bench PRIVATE
    tovimar_link tovimar_test_receiver benchmark::benchmark)
