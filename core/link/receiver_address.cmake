# Receiver addresses: the one parser of an address (with the interface of a link-local one) that
# every way of starting a cast shares, and the choice among a receiver's addresses.
target_sources(tovimar_link PRIVATE ${CMAKE_CURRENT_LIST_DIR}/receiver_address.cpp)

tovimar_test(link_receiver_address_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_address_test.cpp LIBS tovimar_link)

# libFuzzer target for the parser (clang, TOVIMAR_FUZZ=ON).
tovimar_fuzz_target(link_receiver_address_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/receiver_address_fuzz.cpp
    ${CMAKE_CURRENT_LIST_DIR}/receiver_address.cpp
    LIBS tovimar_common)
