# Helpers shared by every library of the project.
#
# kst_library(<target> [SHARED|STATIC] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
#   Builds the sources under src/ (recursively) of the calling directory, exposes include/
#   and installs headers and the library into the project's CMake package.
# kst_tests(<target> [LIBS ...])
#   One GoogleTest executable from tests/**/*_test.cpp, registered with CTest.
# kst_benchmark(<target> <source> [LIBS ...])

include(CMakePackageConfigHelpers)
set_property(GLOBAL PROPERTY KST_EXPORTED_TARGETS "")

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
  endif()
endfunction()

function(kst_tests target)
  if(NOT KST_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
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

function(kst_benchmark target source)
  if(NOT KST_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark)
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
#   A libFuzzer target for one reader of outside input, with its seed corpus. Built only when the
#   project is configured with -DKST_FUZZ=ON (clang); otherwise nothing is declared.
function(kst_fuzz target source)
  if(NOT KST_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS" "LIBS" ${ARGN})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  if(ARG_SEEDS)
    set_property(GLOBAL APPEND PROPERTY KST_FUZZ_TARGETS "${target}|${ARG_SEEDS}")
  endif()
endfunction()
