# Identity, paired receivers, connect and handshake, and the streaming session.
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

target_sources(tovimar_link PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/openssl_util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/identity.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/known_receivers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pairing_code.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_queue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_tasks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pairing_wait.cpp
    ${CMAKE_CURRENT_LIST_DIR}/connect.cpp)
target_link_libraries(tovimar_link PUBLIC tovimar_common_files OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json
    Threads::Threads)

tovimar_test(link_identity_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp
    LIBS tovimar_link)
tovimar_test(link_known_receivers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/known_receivers_test.cpp
    LIBS tovimar_link)
tovimar_test(link_pairing_code_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pairing_code_test.cpp
    LIBS tovimar_link)
tovimar_test(link_connect_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_test.cpp
    LIBS tovimar_link tovimar_test_receiver)
pkg_check_modules(LINK_TEST_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
tovimar_test(link_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
    LIBS tovimar_link tovimar_test_receiver PkgConfig::LINK_TEST_AV)
tovimar_test(link_tls_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_client_test.cpp
    LIBS tovimar_link tovimar_test_receiver)
