# Programs the repository library's tests start.

# Switches and tunables are read once at load: their tests start this program with a
# prepared environment and read what it prints.
add_executable(kstrepository-load-probe ${CMAKE_CURRENT_LIST_DIR}/module/load_probe.cpp)
target_link_libraries(kstrepository-load-probe PRIVATE kstrepository)
add_dependencies(kstrepository-tests kstrepository-load-probe)
target_compile_definitions(kstrepository-tests PRIVATE
  KST_REPOSITORY_LOAD_PROBE="$<TARGET_FILE:kstrepository-load-probe>")

# The update of one product in a process of its own, for the tests that kill it.
add_executable(kstrepository-update-probe ${CMAKE_CURRENT_LIST_DIR}/update/update_probe.cpp)
target_link_libraries(kstrepository-update-probe PRIVATE kstrepository)
add_dependencies(kstrepository-tests kstrepository-update-probe)
target_compile_definitions(kstrepository-tests PRIVATE
  KST_REPOSITORY_UPDATE_PROBE="$<TARGET_FILE:kstrepository-update-probe>")

# Benchmarks (programs that print their figures beside those of a reference tool).
kst_benchmark(kstrepository-link-benchmark ${CMAKE_CURRENT_LIST_DIR}/cache/link_benchmark.cpp
              LIBS kstrepository kst-test-support)

# The test update network: a generator library for the tests of this library and of the
# program, and a command-line tool over it.
add_library(kstrepository-testnet STATIC ${CMAKE_CURRENT_LIST_DIR}/testnet/testnet.cpp)
target_include_directories(kstrepository-testnet PUBLIC ${CMAKE_CURRENT_LIST_DIR}/testnet)
find_library(KST_XZ_LZMA_LIBRARY lzma REQUIRED)
target_link_libraries(kstrepository-testnet PUBLIC kstportable-runtime kst-test-support PRIVATE ${KST_XZ_LZMA_LIBRARY})
target_link_libraries(kstrepository-tests PRIVATE kstrepository-testnet)
add_executable(kstrepository-testnet-tool ${CMAKE_CURRENT_LIST_DIR}/testnet/testnet_tool.cpp)
set_target_properties(kstrepository-testnet-tool PROPERTIES OUTPUT_NAME kstrepository-testnet)
target_link_libraries(kstrepository-testnet-tool PRIVATE kstrepository-testnet)
kst_benchmark(kstrepository-listing-benchmark ${CMAKE_CURRENT_LIST_DIR}/state/listing_benchmark.cpp
              LIBS kstrepository kstrepository-testnet kst-test-support)
kst_benchmark(kstrepository-downloader-benchmark ${CMAKE_CURRENT_LIST_DIR}/update/downloader_benchmark.cpp
              LIBS kstrepository kst-test-support)
kst_benchmark(kstrepository-scan-benchmark ${CMAKE_CURRENT_LIST_DIR}/revision/scan_benchmark.cpp
              LIBS kstrepository kstrepository-testnet kst-test-support)
kst_benchmark(kstrepository-load-benchmark ${CMAKE_CURRENT_LIST_DIR}/repository/load_benchmark.cpp
              LIBS kstrepository kstrepository-testnet kst-test-support)
kst_benchmark(kstrepository-full-update-benchmark ${CMAKE_CURRENT_LIST_DIR}/update/full_update_benchmark.cpp
              LIBS kstrepository kstrepository-testnet kst-test-support)
kst_benchmark(kstrepository-diff-update-benchmark ${CMAKE_CURRENT_LIST_DIR}/update/diff_update_benchmark.cpp
              LIBS kstrepository kstrepository-testnet kst-test-support)
