# NV12 conversion and scaling: the plain reference, the SSE2 and AVX2 row kernels (AVX2 chosen at
# run time), the row pool that shares a picture's rows out, and their tests.
target_sources(tovimar_encode PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/nv12.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nv12_reference.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nv12_scalar.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nv12_simd_sse2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nv12_simd_avx2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/row_pool.cpp
)
target_link_libraries(tovimar_encode PUBLIC Threads::Threads)
# Each kernel is built for its own instruction set, with constants of its own lane widths.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/nv12_simd_sse2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nv12_simd_avx2.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

tovimar_test(nv12_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/nv12_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/nv12_kernels_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/row_pool_test.cpp
    LIBS tovimar_encode)
