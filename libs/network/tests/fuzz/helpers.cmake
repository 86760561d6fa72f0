# libFuzzer targets for the readers of outside input (built with -DKST_FUZZ=ON; scripts/fuzz.sh
# runs them). The seeds are texts as configurations and peers write them.
set(kst_network_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
kst_fuzz(kstnetwork-core-address-fuzz ${kst_network_fuzz_dir}/address_fuzz.cpp
         LIBS kstnetwork-core SEEDS ${kst_network_fuzz_dir}/seeds/address)
kst_fuzz(kstnetwork-core-punycode-fuzz ${kst_network_fuzz_dir}/punycode_fuzz.cpp
         LIBS kstnetwork-core SEEDS ${kst_network_fuzz_dir}/seeds/punycode)
kst_fuzz(kstnetwork-core-acl-fuzz ${kst_network_fuzz_dir}/acl_fuzz.cpp
         LIBS kstnetwork-core SEEDS ${kst_network_fuzz_dir}/seeds/acl)
kst_fuzz(kstnetwork-core-spec-fuzz ${kst_network_fuzz_dir}/spec_fuzz.cpp
         LIBS kstnetwork-core SEEDS ${kst_network_fuzz_dir}/seeds/spec)
kst_fuzz(kstnetwork-core-range-fuzz ${kst_network_fuzz_dir}/range_fuzz.cpp
         LIBS kstnetwork-core SEEDS ${kst_network_fuzz_dir}/seeds/range)
# Record streams in arbitrary splits for the TLS engines' decrypt, seeded with the first flights
# of real handshakes.
kst_fuzz(kstnetwork-core-tls-decrypt-fuzz ${kst_network_fuzz_dir}/tls_decrypt_fuzz.cpp
         LIBS kstnetwork-core OpenSSL::SSL OpenSSL::Crypto SEEDS ${kst_network_fuzz_dir}/seeds/tls_decrypt)
# The discovery handlers, fed datagrams from any source; they read the library's internal headers.
kst_fuzz(kstnetwork-core-discovery-answer-fuzz ${kst_network_fuzz_dir}/discovery_answer_fuzz.cpp
         LIBS kstnetwork-core SEEDS ${kst_network_fuzz_dir}/seeds/discovery_answer)
kst_fuzz(kstnetwork-core-discovery-request-fuzz ${kst_network_fuzz_dir}/discovery_request_fuzz.cpp
         LIBS kstnetwork-core SEEDS ${kst_network_fuzz_dir}/seeds/discovery_request)
# The discovery layer's connection specification, taken apart as the layer does before it
# connects anywhere.
kst_fuzz(kstnetwork-core-connect-entries-fuzz ${kst_network_fuzz_dir}/connect_entries_fuzz.cpp
         LIBS kstnetwork-core SEEDS ${kst_network_fuzz_dir}/seeds/connect_entries)
if(KST_FUZZ)
  target_include_directories(kstnetwork-core-tls-decrypt-fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  foreach(target kstnetwork-core-discovery-answer-fuzz kstnetwork-core-discovery-request-fuzz
                 kstnetwork-core-connect-entries-fuzz)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endforeach()
endif()
# The incoming filters on received streams in arbitrary splits: the inflate filter alone, and
# GOST decryption followed by inflation. Seeds are zlib streams written by python3's zlib.
kst_fuzz(kstnetwork-core-inflate-filter-fuzz ${kst_network_fuzz_dir}/inflate_filter_fuzz.cpp
         LIBS kstnetwork-core SEEDS ${kst_network_fuzz_dir}/seeds/inflate_filter)
kst_fuzz(kstnetwork-core-incoming-stack-fuzz ${kst_network_fuzz_dir}/incoming_stack_fuzz.cpp
         LIBS kstnetwork-core SEEDS ${kst_network_fuzz_dir}/seeds/incoming_stack)
