# Helpers of the system-service tests: a program to start and a library to load at run time
# (neither is linked into the tests). Built beside the test executable.
add_executable(kst-test-child ${CMAKE_CURRENT_LIST_DIR}/child_main.cpp)
add_library(kst-test-dynlib SHARED ${CMAKE_CURRENT_LIST_DIR}/dynlib_main.cpp)
set_target_properties(kst-test-child kst-test-dynlib PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
cmake_language(DEFER CALL add_dependencies kstportable-runtime-tests kst-test-child kst-test-dynlib)
