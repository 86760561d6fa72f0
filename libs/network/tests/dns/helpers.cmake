# Lookups per second against a loopback dnsmasq: uncached, cached, and plain c-ares beside them.
if(KST_BUILD_TESTS)
  kst_benchmark(kstnetwork-core-dns-benchmark ${CMAKE_CURRENT_LIST_DIR}/lookup_benchmark.cpp
                LIBS kstnetwork-core kst-test-support)
endif()
