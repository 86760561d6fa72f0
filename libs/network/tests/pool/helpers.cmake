# Jobs per second through a worker pool of one, two and four threads.
kst_benchmark(kstnetwork-core-pool-benchmark ${CMAKE_CURRENT_LIST_DIR}/pool_benchmark.cpp LIBS kstnetwork-core)
