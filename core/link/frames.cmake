# Link errors, frames and the reading rules of control messages: the link's wire format.
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)

target_sources(tovimar_link PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/link_error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frames.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control_message.cpp)
target_link_libraries(tovimar_link PUBLIC nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
    Threads::Threads)

tovimar_test(link_error_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_error_test.cpp LIBS tovimar_link)
tovimar_test(link_frames_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/frames_test.cpp ${CMAKE_CURRENT_LIST_DIR}/frame_reader_test.cpp
    LIBS tovimar_link)
tovimar_test(link_frame_reader_tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_reader_tls_test.cpp
    LIBS tovimar_link)
tovimar_test(link_control_message_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_message_test.cpp
    LIBS tovimar_link)

if(TOVIMAR_FUZZ)
    include(${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_targets.cmake)
endif()
