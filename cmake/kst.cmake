# Helpers shared by every library of the project.
#
# kst_library(<target> [SHARED|STATIC] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
#   Builds the sources under src/ (recursively) of the calling directory, exposes include/
#   and installs headers and the library into the project's CMake package.
# kst_tests(<target> [LIBS ...] [PRECOMPILED <header>...])
#   One GoogleTest executable from tests/**/*_test.cpp, registered with CTest. The test
#   framework's headers are precompiled, and so are the system headers that PRECOMPILED names
#   (such as ${KST_ASIO_HEADERS}), which most of its sources include: they are parsed once for
#   the executable instead of once per source.
# kst_heavy_tests(<tests target> <test>...)
# kst_benchmark(<target> <source> [LIBS ...])
# kst_public_headers_check()
#   Called once at the end of the top-level CMakeLists.txt: every public header of every library
#   compiles on its own and together with all the others.

include(CMakePackageConfigHelpers)
set_property(GLOBAL PROPERTY KST_EXPORTED_TARGETS "")

# The asio headers that the network core's sources and tests include, directly or through its
# own headers: the costliest part of them to parse.
set(KST_ASIO_HEADERS <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/ip/udp.hpp> <asio/executor_work_guard.hpp>
    <asio/post.hpp> <asio/steady_timer.hpp>)

# What LD_PRELOAD takes for a program that the tests start with the fault library
# (tests/support/faults): in a sanitizer build of g++, whose programs load the AddressSanitizer
# runtime as a shared library, that runtime comes first, as it must be the first library of the
# process.
set(KST_TEST_FAULTS_PRELOAD "$<TARGET_FILE:kst-test-faults>")
if(KST_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE kst_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${kst_asan_runtime}" AND EXISTS "${kst_asan_runtime}")
    set(KST_TEST_FAULTS_PRELOAD "${kst_asan_runtime}:${KST_TEST_FAULTS_PRELOAD}")
  endif()
endif()

# Precompiled headers of a target's C++ sources. Private: they never reach the targets that link
# it, nor the check that every public header compiles on its own.
function(kst_precompile target)
  foreach(header IN LISTS ARGN)
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
endfunction()

function(kst_library target)
  cmake_parse_arguments(ARG "SHARED;STATIC" "" "PUBLIC_LIBS;PRIVATE_LIBS;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  if(ARG_STATIC)
    add_library(${target} STATIC ${sources} ${ARG_EXTRA_SOURCES})
  else()
    add_library(${target} SHARED ${sources} ${ARG_EXTRA_SOURCES})
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  add_library(kst::${target} ALIAS ${target})
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  install(TARGETS ${target} EXPORT kstTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/include")
    install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    set_property(GLOBAL APPEND PROPERTY KST_PUBLIC_LIBRARIES ${target})
    set_target_properties(${target} PROPERTIES KST_PUBLIC_INCLUDE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/include")
  endif()
endfunction()

function(kst_tests target)
  if(NOT KST_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;PRECOMPILED" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The tests' own code is built without optimisation and with the test framework's headers
  # precompiled: that takes the test executables' build to about half, and the code under test
  # keeps the build type's flags.
  target_compile_options(${target} PRIVATE -O0)
  kst_precompile(${target} <gtest/gtest.h> <gmock/gmock.h> <functional> <map> <memory> <string> <vector>
                 ${ARG_PRECOMPILED})
  target_compile_definitions(${target} PRIVATE
    KST_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    KST_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
  set(properties TIMEOUT 300)
  if(KST_SANITIZE)
    list(APPEND properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES ${properties})
endfunction()

# kst_heavy_tests(<tests target> <test>...)
#   Tests of a kst_tests executable that do much work (tens of thousands of files or entries, a
#   program killed again and again): a longer time-out than the others, which a loaded two-core
#   machine meets. Test names as CTest lists them ("Suite.Name"); called after kst_tests.
function(kst_heavy_tests target)
  if(NOT KST_BUILD_TESTS)
    return()
  endif()
  # Read by CTest after the executable's own list of tests, which it makes when it runs.
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}-heavy.cmake")
  list(JOIN ARGN " " tests)
  file(CONFIGURE OUTPUT "${file}" CONTENT "set_tests_properties(${tests} PROPERTIES TIMEOUT 900)\n" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

function(kst_benchmark target source)
  if(NOT KST_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

function(kst_public_headers_check)
  if(NOT KST_BUILD_TESTS)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY KST_PUBLIC_LIBRARIES)
  set(dir "${CMAKE_BINARY_DIR}/public-headers")
  set(all "")
  set(sources "")
  foreach(library IN LISTS libraries)
    get_target_property(include_dir ${library} KST_PUBLIC_INCLUDE_DIR)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE "${include_dir}" "${include_dir}/*.h" "${include_dir}/*.hpp")
    foreach(header IN LISTS headers)
      string(APPEND all "#include \"${header}\"\n")
      string(MAKE_C_IDENTIFIER "${header}" name)
      file(CONFIGURE OUTPUT "${dir}/${name}.cpp" CONTENT "#include \"${header}\"\n" @ONLY)
      list(APPEND sources "${dir}/${name}.cpp")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT "${dir}/all_headers.cpp" CONTENT "${all}" @ONLY)
  add_library(kst-public-headers OBJECT "${dir}/all_headers.cpp" ${sources})
  target_link_libraries(kst-public-headers PRIVATE ${libraries})
endfunction()

function(kst_install_package)
  set(cfg "${CMAKE_BINARY_DIR}/kstConfig.cmake")
  file(WRITE "${cfg}.in" "@PACKAGE_INIT@\ninclude(CMakeFindDependencyMacro)\nfind_dependency(OpenSSL)\nfind_dependency(ZLIB)\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/kstTargets.cmake\")\n")
  configure_package_config_file("${cfg}.in" "${cfg}" INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kst)
  write_basic_package_version_file("${CMAKE_BINARY_DIR}/kstConfigVersion.cmake"
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(EXPORT kstTargets NAMESPACE kst:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kst)
  install(FILES "${cfg}" "${CMAKE_BINARY_DIR}/kstConfigVersion.cmake" DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kst)
endfunction()

# kst_fuzz(<target> <source> [LIBS ...] [SEEDS <dir>])
#   A libFuzzer target for one reader of outside input, with its seed corpus (a folder, relative
#   to the calling directory). Built only when the project is configured with -DKST_FUZZ=ON
#   (clang); otherwise nothing is declared. Every target lands in <build>/fuzz/ and is listed in
#   <build>/fuzz/targets.txt ("<name> <seed folder>" per line) for scripts/fuzz.sh; the target
#   kst-fuzz-all builds them all.
function(kst_fuzz target source)
  if(NOT KST_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS" "LIBS" ${ARGN})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(seeds "-")
  if(ARG_SEEDS)
    get_filename_component(seeds "${ARG_SEEDS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set_property(GLOBAL APPEND PROPERTY KST_FUZZ_TARGETS "${target} ${seeds}")
endfunction()

# Called once at the end of the top-level CMakeLists.txt, after every library has declared its
# targets: writes the list of fuzz targets and the target that builds them all.
function(kst_fuzz_manifest)
  if(NOT KST_FUZZ)
    return()
  endif()
  get_property(entries GLOBAL PROPERTY KST_FUZZ_TARGETS)
  set(lines "")
  set(targets "")
  foreach(entry IN LISTS entries)
    string(APPEND lines "${entry}\n")
    string(REGEX REPLACE " .*" "" name "${entry}")
    list(APPEND targets ${name})
  endforeach()
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/fuzz/targets.txt" CONTENT "${lines}" @ONLY)
  add_custom_target(kst-fuzz-all)
  if(targets)
    add_dependencies(kst-fuzz-all ${targets})
  endif()
endfunction()
