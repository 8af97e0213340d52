# Scripted stand-ins for the picture and sound captures, for the tests of the capture's users (the
# cast engine); never linked into the program.
add_library(tovimar_capture_testing STATIC
    ${CMAKE_CURRENT_LIST_DIR}/testing/fake_picture_capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/testing/fake_sound_capture.cpp)
target_link_libraries(tovimar_capture_testing PUBLIC tovimar_capture)

tovimar_test(fake_sound_capture_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/testing/fake_sound_capture_test.cpp
    LIBS tovimar_capture_testing
)
