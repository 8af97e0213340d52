# The cast under network faults: reconnection, the receiver's own ends, congestion, stops that must
# not hang, a randomised soak, and real network conditions in network namespaces.
# The engine's test doubles: a noisy screen, private networks, the scripted captures; never linked
# into the program.
add_library(tovimar_sender_testing STATIC
    ${CMAKE_CURRENT_LIST_DIR}/testing/noisy_screen.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testing/private_network.cpp)
target_link_libraries(tovimar_sender_testing PUBLIC tovimar_capture_testing)
target_include_directories(tovimar_sender_testing PUBLIC ${PROJECT_SOURCE_DIR})

tovimar_test(sender_reconnect_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/reconnect_test.cpp
    LIBS tovimar_sender tovimar_test_receiver tovimar_sender_testing)

# Starts the fake ffmpeg of tools/fake-ffmpeg as a stalled external encoder.
tovimar_test(sender_failure_paths_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/failure_paths_test.cpp
    LIBS tovimar_sender tovimar_test_receiver tovimar_sender_testing)
target_compile_definitions(sender_failure_paths_test PRIVATE
    FAKE_FFMPEG_PATH="$<TARGET_FILE:fake-ffmpeg>")
add_dependencies(sender_failure_paths_test fake-ffmpeg)

# Short by default (16 casts); scripts/stages/45-network-conditions.sh runs a longer one.
tovimar_test(sender_soak_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_test.cpp
    LIBS tovimar_sender tovimar_test_receiver tovimar_sender_testing
    TIMEOUT 300)

# Builds two network namespaces with a shaped veth pair (root, iproute2); run by
# scripts/stages/45-network-conditions.sh (its label keeps it out of the normal and sanitized
# stages).
tovimar_test(sender_network_conditions_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_conditions_test.cpp
    LIBS tovimar_sender tovimar_test_receiver tovimar_sender_testing
    LABELS netns
    TIMEOUT 300)
