# Build flags shared by every target, and the helpers that modules use to declare tests.

add_compile_options(-Wall -Wextra)
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a unity file every source is an included file, so GCC takes a source's own anonymous types
    # for a header's and warns about each class that holds one; the warning means nothing here.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Asio 1.22 looks for co_await support under clang only through <experimental/coroutine>;
    # clang 14 has the C++20 coroutines of libstdc++'s <coroutine>, which asio already uses.
    add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    add_compile_options(-O2)
endif()

if(TOVIMAR_SANITIZE)
    add_compile_options(-fsanitize=${TOVIMAR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND TOVIMAR_SANITIZE MATCHES "undefined")
        # clang 14 cannot emit the function-type check's prologue for a coroutine ("Cannot
        # represent a difference across sections"); the rest of the undefined-behaviour checks stay.
        add_compile_options(-fno-sanitize=function)
    endif()
    add_link_options(-fsanitize=${TOVIMAR_SANITIZE})
endif()

# tovimar_module(NAME) creates the static library of one core module. Parts of the module
# (core/<module>/*.cmake) add their sources with target_sources(tovimar_<module> ...).
function(tovimar_module name)
    add_library(tovimar_${name} STATIC)
    target_include_directories(tovimar_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(tovimar_${name} PUBLIC tovimar_common)
    file(GLOB parts ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
    list(SORT parts)
    foreach(part ${parts})
        include(${part})
    endforeach()
endfunction()

# Off: the tests that also run under the sanitizers are left out of a plain `cmake --build` (they
# can still be built by name). CI runs them once, in the sanitizer build, instead of twice.
option(TOVIMAR_SANITIZED_TESTS_IN_ALL "Build the tests that run under the sanitizers by default" ON)

# On: every test is compiled against one precompiled header of what the tests share (GoogleTest,
# the standard library's common parts, asio, nlohmann/json), built once per build folder. A test's
# own file then takes about half the time (CI turns it on; a developer's build parses each header).
option(TOVIMAR_TEST_PCH "Compile the tests against one shared precompiled header" OFF)
set(TOVIMAR_TEST_PCH_HEADERS
    <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstring> <filesystem> <fstream>
    <functional> <future> <map> <memory> <mutex> <optional> <sstream> <string> <thread> <vector>
    <nlohmann/json.hpp>
    <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/buffer.hpp> <asio/co_spawn.hpp>
    <asio/detached.hpp> <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/post.hpp> <asio/read.hpp>
    <asio/redirect_error.hpp> <asio/steady_timer.hpp> <asio/strand.hpp>
    <asio/use_awaitable.hpp> <asio/use_future.hpp> <asio/write.hpp>)

# The target that owns the tests' precompiled header (it has no code of its own). It is a program
# like the tests, so that the header is compiled with the same flags (-fPIE) as theirs.
function(_tovimar_test_pch_target)
    if(TARGET tovimar_test_pch)
        return()
    endif()
    set(source ${PROJECT_BINARY_DIR}/tovimar_test_pch.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Holds the tests' precompiled header.\n")
    add_executable(tovimar_test_pch EXCLUDE_FROM_ALL ${source})
    set_target_properties(tovimar_test_pch PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(tovimar_test_pch PRIVATE
        GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_precompile_headers(tovimar_test_pch PRIVATE ${TOVIMAR_TEST_PCH_HEADERS})
    # Some tests get -pthread from pkg-config, and clang refuses a header precompiled without it in
    # a file compiled with it (and the other way round): the header and every test take it.
    target_compile_options(tovimar_test_pch PRIVATE -pthread)
endfunction()

# tovimar_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l1 l2] [TIMEOUT s])
# One GoogleTest executable, each of its tests registered with CTest.
function(tovimar_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    # A test's files are few and name their fixtures alike: a unity build (CI's) keeps them apart.
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if(TOVIMAR_TEST_PCH)
        _tovimar_test_pch_target()
        target_precompile_headers(${name} REUSE_FROM tovimar_test_pch)
        target_compile_options(${name} PRIVATE -pthread)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set(props TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
        list(APPEND props LABELS "${T_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    # The tests that need the headless Wayland session run in the stage that starts it, from the
    # optimised build (see tovimar_wayland_tests); the sanitizer stage has no such session.
    if("wayland" IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY TOVIMAR_WAYLAND_TESTS ${name})
    endif()
    # The sanitizer stage builds only the tests it runs (see tovimar_sanitized_tests).
    if(NOT "netns" IN_LIST T_LABELS AND NOT "nosan" IN_LIST T_LABELS AND NOT "wayland" IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY TOVIMAR_SANITIZED_TESTS ${name})
        if(NOT TOVIMAR_SANITIZED_TESTS_IN_ALL)
            set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
        endif()
    endif()
endfunction()

# tovimar_fuzz_target(NAME SOURCES a.cpp ... [LIBS x ...]): a libFuzzer target, made only with
# TOVIMAR_FUZZ=ON and clang. SOURCES are the target's own file and the code under test, compiled
# into it with the fuzzing flags, which so never reach the product's libraries; LIBS give the rest,
# uninstrumented (they must not hold the code under test again).
function(tovimar_fuzz_target name)
    if(NOT TOVIMAR_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        return()
    endif()
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    set(flags -fsanitize=fuzzer,address,undefined -fno-sanitize=function -fno-sanitize-recover=all
        -fno-omit-frame-pointer)
    add_executable(${name} ${F_SOURCES})
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${flags})
    target_link_options(${name} PRIVATE ${flags})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()
