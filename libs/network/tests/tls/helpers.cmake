# The TLS tests make their certificates with OpenSSL and start OpenSSL's and GnuTLS's own
# clients and servers (tests/support/tls_peers.h).
if(KST_BUILD_TESTS)
  target_link_libraries(kstnetwork-core-tests PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()

# An engine pair sealing and opening 1 GiB in 8 KiB blocks, beside `openssl speed` in the same run.
if(KST_BUILD_TESTS)
  kst_benchmark(kstnetwork-core-tls-benchmark ${CMAKE_CURRENT_LIST_DIR}/tls_benchmark.cpp
                LIBS kstnetwork-core kst-test-support OpenSSL::SSL OpenSSL::Crypto)
  if(KST_BUILD_BENCHMARKS)
    target_include_directories(kstnetwork-core-tls-benchmark PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
endif()
