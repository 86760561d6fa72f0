# Programs the repository library's tests start.

# Switches and tunables are read once at load: their tests start this program with a
# prepared environment and read what it prints.
add_executable(kstrepository-load-probe ${CMAKE_CURRENT_LIST_DIR}/module/load_probe.cpp)
target_link_libraries(kstrepository-load-probe PRIVATE kstrepository)
add_dependencies(kstrepository-tests kstrepository-load-probe)
target_compile_definitions(kstrepository-tests PRIVATE
  KST_REPOSITORY_LOAD_PROBE="$<TARGET_FILE:kstrepository-load-probe>")

# Benchmarks (programs that print their figures beside those of a reference tool).
kst_benchmark(kstrepository-link-benchmark ${CMAKE_CURRENT_LIST_DIR}/cache/link_benchmark.cpp
              LIBS kstrepository kst-test-support)
