# A calling application of our own: an X11 window and a tone from a child process. Made once,
# by the tests or by the benchmarks, whichever comes first.
include_guard(GLOBAL)
pkg_check_modules(TEST_XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(test_calling_app ${CMAKE_CURRENT_LIST_DIR}/test_calling_app.cpp)
target_link_libraries(test_calling_app PRIVATE PkgConfig::TEST_XCB m)
