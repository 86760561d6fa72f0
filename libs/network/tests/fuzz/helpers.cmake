# libFuzzer targets (built with -DKST_FUZZ=ON under clang): record streams for the TLS engines.
kst_fuzz(kstnetwork-core-tls-decrypt-fuzz ${CMAKE_CURRENT_LIST_DIR}/tls_decrypt_fuzz.cpp
         LIBS kstnetwork-core OpenSSL::SSL OpenSSL::Crypto SEEDS tests/fuzz/seeds/tls_decrypt)
if(KST_FUZZ)
  target_include_directories(kstnetwork-core-tls-decrypt-fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()
