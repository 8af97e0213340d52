# The cast engine: one cast from the first picture to the last frame, and its boundary with the
# application (start, stop, switch, join).
pkg_check_modules(TOVIMAR_SENDER_X11 REQUIRED IMPORTED_TARGET x11 xscrnsaver)
pkg_check_modules(TOVIMAR_SENDER_DBUS REQUIRED IMPORTED_TARGET dbus-1)

target_sources(tovimar_sender PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/capture_run.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cast_connect.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cast_error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cast_event.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cast_handle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cast_platform.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cast_run.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cast_runtime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cast_shared.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cast_threads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/code_prompt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_encoding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_pacing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_sink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network_watch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/picture_hand_over.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reconnection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/screen_lock_watch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sound_packetizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sound_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stage_timing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/supervisor.cpp
    # The Linux platform layer: keep-awake, the screen-lock probe and the D-Bus calls under them.
    ${CMAKE_CURRENT_LIST_DIR}/linux/dbus_call.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/keep_awake.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/screen_lock_probe.cpp
)
target_link_libraries(tovimar_sender
    PUBLIC tovimar_link tovimar_encode tovimar_capture Threads::Threads
    PRIVATE PkgConfig::TOVIMAR_SENDER_X11 PkgConfig::TOVIMAR_SENDER_DBUS)

tovimar_test(sender_boundary_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_boundary_test.cpp
    LIBS tovimar_sender)
tovimar_test(sender_code_question_gate_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/code_question_gate_test.cpp LIBS tovimar_sender)
tovimar_test(sender_pacing_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pacing_rules_test.cpp
    LIBS tovimar_sender)
tovimar_test(sender_sound_packetizer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sound_packetizer_test.cpp LIBS tovimar_sender)
tovimar_test(sender_stage_timing_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/stage_timing_test.cpp LIBS tovimar_sender)
tovimar_test(sender_frame_handover_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_handover_test.cpp LIBS tovimar_sender)
tovimar_test(sender_picture_hand_over_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_hand_over_test.cpp LIBS tovimar_sender)
# The frame limiter and the X11 capture together, on the shared test display.
tovimar_test(sender_screen_changes_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_changes_test.cpp
    LIBS tovimar_sender tovimar_x11_test_support)

# The engine against scripted capture and sound and the receiver double on loopback.
tovimar_test(sender_cast_lifecycle_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_lifecycle_test.cpp
    LIBS tovimar_sender tovimar_capture_testing tovimar_test_receiver)
tovimar_test(sender_first_capture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/first_capture_test.cpp
    LIBS tovimar_sender tovimar_capture_testing tovimar_test_receiver tovimar_x11_test_support)
tovimar_test(sender_cast_sources_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_sources_test.cpp
    LIBS tovimar_sender tovimar_capture_testing tovimar_test_receiver)

# Whole casts through the portal on the headless Wayland session, in the stage that starts it.
tovimar_test(sender_wayland_cast_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/wayland_cast_test.cpp
    LIBS tovimar_sender tovimar_capture_testing tovimar_test_receiver
    LABELS wayland
    TIMEOUT 240)
tovimar_test(sender_wayland_switch_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/wayland_switch_test.cpp
    LIBS tovimar_sender tovimar_capture_testing tovimar_test_receiver
    LABELS wayland
    TIMEOUT 240)

# The keep-awake locks and the screen-lock probe on real services: D-Bus daemons of the test's
# own with the desktop's services played by tools/dbus-doubles, and an X server of the test's own.
foreach(platform_test keep_awake screen_lock_probe)
    tovimar_test(sender_${platform_test}_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${platform_test}_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/testing/desktop_buses.cpp
        LIBS tovimar_sender tovimar_capture_testing tovimar_test_receiver
            tovimar_x11_test_support PkgConfig::TOVIMAR_SENDER_X11)
    target_compile_definitions(sender_${platform_test}_test PRIVATE
        TOVIMAR_BUS_DOUBLE="$<TARGET_FILE:tovimar-bus-double>")
    add_dependencies(sender_${platform_test}_test tovimar-bus-double)
endforeach()
