# The codecs of kstportable-runtime: liblzma, zlib, minizip and brotli, and the LZMA SDK
# encoder that Debian's lzma-dev ships as sources under /usr/include/lzma.
set(kst_lzma_sdk /usr/include/lzma/LzmaEnc.c /usr/include/lzma/LzFind.c)
foreach(f IN LISTS kst_lzma_sdk)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "LZMA SDK encoder source ${f} not found (Debian package lzma-dev)")
  endif()
endforeach()
# Single-threaded encoder; the SDK's own code, compiled as it is and kept out of our exports.
set_source_files_properties(${kst_lzma_sdk} PROPERTIES
  COMPILE_DEFINITIONS _7ZIP_ST
  COMPILE_OPTIONS "-w;-fvisibility=hidden")
target_sources(kstportable-runtime PRIVATE ${kst_lzma_sdk})
# zlib and brotli's decoder are part of what the library offers its users (zstream.h, brotli).
target_link_libraries(kstportable-runtime PRIVATE lzma minizip brotlienc PUBLIC ZLIB::ZLIB brotlidec)

kst_benchmark(kstportable-codecs-bench ${CMAKE_CURRENT_LIST_DIR}/../../tests/codecs/codecs_bench.cpp
  LIBS kstportable-runtime)
kst_benchmark(kstportable-codecs-file-bench ${CMAKE_CURRENT_LIST_DIR}/../../tests/codecs/file_codecs_bench.cpp
  LIBS kstportable-runtime)
