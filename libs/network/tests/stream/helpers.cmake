# A file buffer streaming 1 GiB from the page cache beside dd in the same run.
if(KST_BUILD_TESTS)
  kst_benchmark(kstnetwork-core-file-buffer-benchmark ${CMAKE_CURRENT_LIST_DIR}/file_buffer_benchmark.cpp
                LIBS kstnetwork-core kst-test-support)
endif()
