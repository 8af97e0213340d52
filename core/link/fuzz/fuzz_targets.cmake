# libFuzzer targets for the link's parsers of receiver bytes. Built only with TOVIMAR_FUZZ=ON and
# clang; the code under test is compiled straight into each target so that the fuzzing flags stay
# on these executables and never reach the link library that the product uses.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang 14 cannot emit the function-type check of UBSan for split coroutines ("Cannot represent
    # a difference across sections"), so that one check is left out; the rest of UBSan stays.
    set(link_fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize=function
        -fno-sanitize-recover=all -fno-omit-frame-pointer)
    set(link_wire_sources
        ${CMAKE_CURRENT_LIST_DIR}/../link_error.cpp
        ${CMAKE_CURRENT_LIST_DIR}/../frames.cpp
        ${CMAKE_CURRENT_LIST_DIR}/../control_message.cpp)
    foreach(target frame_reader control_message)
        add_executable(link_${target}_fuzz ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cpp
            ${link_wire_sources})
        target_include_directories(link_${target}_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
        target_compile_options(link_${target}_fuzz PRIVATE ${link_fuzz_flags})
        target_link_options(link_${target}_fuzz PRIVATE ${link_fuzz_flags})
        target_link_libraries(link_${target}_fuzz PRIVATE nlohmann_json::nlohmann_json
            OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
    endforeach()
else()
    message(WARNING "TOVIMAR_FUZZ needs clang (CC=clang CXX=clang++); the link's fuzz targets are skipped")
endif()
