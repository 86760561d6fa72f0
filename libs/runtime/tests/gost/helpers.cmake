# Helpers of the GOST tests, included from the library's CMakeLists.txt: the oracles (libgcrypt
# in-process, the OpenSSL GOST engine through the openssl program), the engine probe and the
# benchmark.

if(KST_BUILD_TESTS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  find_program(KST_OPENSSL_PROGRAM openssl REQUIRED)
  target_link_libraries(kstportable-runtime-tests PRIVATE kstcrypto-gost OpenSSL::Crypto PkgConfig::GCRYPT)
  target_compile_definitions(kstportable-runtime-tests PRIVATE KST_OPENSSL_PROGRAM="${KST_OPENSSL_PROGRAM}")
  # The GOST library's test helpers: oracles, scratch directories, the openssl program.
  target_include_directories(kstportable-runtime-tests PRIVATE ${PROJECT_SOURCE_DIR}/platform/gost/tests)
endif()

if(KST_BUILD_TESTS)
  # The engine's failed build and its unload are seen from a process of their own.
  add_library(kst-test-gost-probe-lib SHARED ${CMAKE_CURRENT_LIST_DIR}/engine_probe_lib.cpp)
  target_link_libraries(kst-test-gost-probe-lib PRIVATE kstportable-runtime)
  add_executable(kst-test-gost-probe ${CMAKE_CURRENT_LIST_DIR}/engine_probe.cpp)
  target_link_libraries(kst-test-gost-probe PRIVATE OpenSSL::Crypto ${CMAKE_DL_LIBS})
  add_dependencies(kstportable-runtime-tests kst-test-gost-probe kst-test-gost-probe-lib)
  target_compile_definitions(kstportable-runtime-tests PRIVATE
    KST_GOST_PROBE="$<TARGET_FILE:kst-test-gost-probe>" KST_GOST_PROBE_LIB="$<TARGET_FILE:kst-test-gost-probe-lib>")
endif()

kst_benchmark(kstportable-runtime-gost-benchmark ${CMAKE_CURRENT_LIST_DIR}/gost_benchmark.cpp LIBS kstportable-runtime)
