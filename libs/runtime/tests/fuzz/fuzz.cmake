# libFuzzer targets for the readers of outside input (built with -DKST_FUZZ=ON; scripts/fuzz.sh
# runs them). Each seed folder holds inputs made by the real tools or by the library's writers.
set(kst_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
kst_fuzz(kstportable-runtime-lzma-fuzz ${kst_fuzz_dir}/lzma_fuzz.cpp
         LIBS kstportable-runtime SEEDS ${kst_fuzz_dir}/seeds/lzma)
