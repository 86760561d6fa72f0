# Compressed transfer between two processes through the transformation layers and the zlib
# filters, beside gzip -8 | gzip -d in the same run.
if(KST_BUILD_TESTS)
  kst_benchmark(kstnetwork-core-filter-benchmark ${CMAKE_CURRENT_LIST_DIR}/filter_benchmark.cpp
                LIBS kstnetwork-core kst-test-support ZLIB::ZLIB)
  if(KST_BUILD_BENCHMARKS)
    target_include_directories(kstnetwork-core-filter-benchmark PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
endif()
