# A file buffer streaming 1 GiB from the page cache beside dd in the same run.
if(KST_BUILD_TESTS)
  kst_benchmark(kstnetwork-core-file-buffer-benchmark ${CMAKE_CURRENT_LIST_DIR}/file_buffer_benchmark.cpp
                LIBS kstnetwork-core kst-test-support)
endif()

# A second process of the library: a listener that echoes, plain or TLS.
if(KST_BUILD_TESTS)
  add_executable(kstnetwork-core-stream-peer ${CMAKE_CURRENT_LIST_DIR}/stream_peer.cpp)
  target_link_libraries(kstnetwork-core-stream-peer PRIVATE kstnetwork-core)
  add_dependencies(kstnetwork-core-tests kstnetwork-core-stream-peer)
  target_compile_definitions(kstnetwork-core-tests PRIVATE
    KST_STREAM_PEER="$<TARGET_FILE:kstnetwork-core-stream-peer>")
endif()

# A file moved one way over loopback by the library's sockets and transport layer, beside socat
# and OpenSSL's s_client in the same run.
if(KST_BUILD_TESTS)
  kst_benchmark(kstnetwork-core-stream-benchmark ${CMAKE_CURRENT_LIST_DIR}/stream_benchmark.cpp
                LIBS kstnetwork-core kst-test-support OpenSSL::SSL OpenSSL::Crypto)
  if(KST_BUILD_BENCHMARKS)
    target_include_directories(kstnetwork-core-stream-benchmark PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
endif()
