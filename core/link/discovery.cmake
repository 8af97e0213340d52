# Receiver discovery: DNS-SD answers turned into receivers, and the Linux browser (Avahi) behind it.
pkg_check_modules(TOVIMAR_LINK_AVAHI REQUIRED IMPORTED_TARGET avahi-client)
target_sources(tovimar_link PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/avahi_browser.cpp)
target_link_libraries(tovimar_link PRIVATE PkgConfig::TOVIMAR_LINK_AVAHI)

tovimar_test(discovery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cpp LIBS tovimar_link)

# Real mDNS between two network namespaces; run by scripts/stages/40-discovery-netns.sh, which builds
# the private network and runs the announcer in the receiver's namespace.
tovimar_test(discovery_netns_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_netns_test.cpp
    LIBS tovimar_link LABELS netns TIMEOUT 180)
target_compile_definitions(discovery_netns_test PRIVATE
    TOVIMAR_ANNOUNCE_PATH="$<TARGET_FILE:tovimar-announce>")
add_dependencies(discovery_netns_test tovimar-announce)
