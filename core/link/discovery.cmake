# Receiver discovery: DNS-SD answers turned into receivers, and the Linux browser (Avahi) behind it.
pkg_check_modules(TOVIMAR_LINK_AVAHI REQUIRED IMPORTED_TARGET avahi-client)
target_sources(tovimar_link PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/display_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/avahi_browser.cpp)
target_link_libraries(tovimar_link PRIVATE PkgConfig::TOVIMAR_LINK_AVAHI)

tovimar_test(discovery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cpp
    LIBS tovimar_link PkgConfig::TOVIMAR_LINK_AVAHI)

# Real mDNS between two network namespaces; run by scripts/stages/40-discovery-netns.sh, which builds
# the private network and runs the announcer in the receiver's namespace.
tovimar_test(discovery_netns_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_netns_test.cpp
    LIBS tovimar_link LABELS netns TIMEOUT 180)
target_compile_definitions(discovery_netns_test PRIVATE
    TOVIMAR_ANNOUNCE_PATH="$<TARGET_FILE:tovimar-announce>")
add_dependencies(discovery_netns_test tovimar-announce)

# libFuzzer target for the TXT record reader (clang, TOVIMAR_FUZZ=ON); the code under test is compiled
# into the target so that the fuzzing flags never reach the link library.
if(TOVIMAR_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(txt_fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
        -fno-omit-frame-pointer)
    add_executable(link_txt_record_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/txt_record_fuzz.cpp
        ${CMAKE_CURRENT_LIST_DIR}/display_text.cpp ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp
        ${CMAKE_CURRENT_LIST_DIR}/avahi_browser.cpp)
    target_include_directories(link_txt_record_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(link_txt_record_fuzz PRIVATE ${txt_fuzz_flags})
    target_link_options(link_txt_record_fuzz PRIVATE ${txt_fuzz_flags})
    target_link_libraries(link_txt_record_fuzz PRIVATE PkgConfig::TOVIMAR_LINK_AVAHI)
endif()

tovimar_test(link_display_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_text_test.cpp
    LIBS tovimar_link)
