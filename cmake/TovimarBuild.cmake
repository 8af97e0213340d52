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

# tovimar_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l1 l2] [TIMEOUT s])
# One GoogleTest executable, each of its tests registered with CTest.
function(tovimar_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    # A test's files are few and name their fixtures alike: a unity build (CI's) keeps them apart.
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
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
