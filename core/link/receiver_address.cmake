#Receiver addresses : the one parser of an address(with the interface of a link - local one) that
#every way of starting a cast shares, and the choice among a receiver's addresses.
target_sources(tovimar_link PRIVATE ${CMAKE_CURRENT_LIST_DIR} / receiver_address.cpp)

    tovimar_test(link_receiver_address_test SOURCES ${CMAKE_CURRENT_LIST_DIR} /
                 receiver_address_test.cpp LIBS tovimar_link)
