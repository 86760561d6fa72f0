# Helpers of the runtime's tests, included from the library's CMakeLists.txt.

if(KST_BUILD_TESTS)
  # Tunables are read once at load: their tests start this program with a prepared
  # environment and read what it prints.
  add_executable(kst-load-probe ${CMAKE_CURRENT_LIST_DIR}/load_probe.cpp)
  target_include_directories(kst-load-probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(kst-load-probe PRIVATE kstportable-runtime)
  add_dependencies(kstportable-runtime-tests kst-load-probe)
  target_compile_definitions(kstportable-runtime-tests PRIVATE KST_LOAD_PROBE="$<TARGET_FILE:kst-load-probe>")
  # White-box tests reach the library's internal headers.
  target_include_directories(kstportable-runtime-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

kst_benchmark(kstportable-runtime-sync-benchmark ${CMAKE_CURRENT_LIST_DIR}/../sync/sync_benchmark.cpp
              LIBS kstportable-runtime)
