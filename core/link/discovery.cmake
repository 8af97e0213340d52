# Receiver discovery: DNS-SD answers turned into receivers, and the Linux browser (Avahi) behind it.
pkg_check_modules(TOVIMAR_LINK_AVAHI REQUIRED IMPORTED_TARGET avahi-client)
target_sources(tovimar_link PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/avahi_browser.cpp)
target_link_libraries(tovimar_link PRIVATE PkgConfig::TOVIMAR_LINK_AVAHI)

tovimar_test(discovery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cpp LIBS tovimar_link)
