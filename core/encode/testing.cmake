# Test pictures (a desktop, a moving scene, NV12 references) and an environment switch for the
# tests and benchmarks of the encoders and their users; never linked into the program.
add_library(tovimar_encode_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/testing/test_pictures.cpp)
target_link_libraries(tovimar_encode_testing PUBLIC tovimar_encode)
