# Requests made and completed per second by kind, and the request memory cache beside plain
# operator new and delete, on one thread and on eight.
kst_benchmark(kstnetwork-core-requests-benchmark ${CMAKE_CURRENT_LIST_DIR}/requests_benchmark.cpp
              LIBS kstnetwork-core)
if(KST_BUILD_BENCHMARKS)
  target_include_directories(kstnetwork-core-requests-benchmark PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
