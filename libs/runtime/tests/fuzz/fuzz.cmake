# libFuzzer targets for the readers of outside input (built with -DKST_FUZZ=ON; scripts/fuzz.sh
# runs them). Each seed folder holds inputs made by the real tools or by the library's writers,
# and the inputs of faults found before.
foreach(name lzma bsdiff unzip zstream brotli gost_key gost_cert gost_message key_exchange aes_gcm symbols envvars
        cmdline text numbers_time regex kstar_archive kstar_volume log_rotation)
  string(REPLACE "_" "-" target_name ${name})
  kst_fuzz(kstportable-runtime-${target_name}-fuzz ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp
           LIBS kstportable-runtime kst-test-support SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/${name})
endforeach()
