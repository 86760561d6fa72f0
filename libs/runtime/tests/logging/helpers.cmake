# Helpers of the logging tests, included from the library's CMakeLists.txt.

if(KST_BUILD_TESTS)
  # The logging switches are read once at load: their tests start this program with a
  # prepared environment.
  add_executable(kst-logging-probe ${CMAKE_CURRENT_LIST_DIR}/logging_probe.cpp)
  target_include_directories(kst-logging-probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(kst-logging-probe PRIVATE kstportable-runtime)
  add_dependencies(kstportable-runtime-tests kst-logging-probe)
  target_compile_definitions(kstportable-runtime-tests PRIVATE KST_LOGGING_PROBE="$<TARGET_FILE:kst-logging-probe>"
                                                                KST_TEST_FAULTS_LIBRARY="${KST_TEST_FAULTS_PRELOAD}")
  # Old log files are checked with zlib's own gzip reader.
  target_link_libraries(kstportable-runtime-tests PRIVATE ZLIB::ZLIB)
endif()
kst_benchmark(kstportable-runtime-log-benchmark ${CMAKE_CURRENT_LIST_DIR}/log_benchmark.cpp LIBS kstportable-runtime)
