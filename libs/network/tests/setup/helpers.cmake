# Switches are read once at load: their tests start this program with a prepared environment
# and read what it prints.
if(KST_BUILD_TESTS)
  add_executable(kstnetwork-load-probe ${CMAKE_CURRENT_LIST_DIR}/load_probe.cpp)
  target_include_directories(kstnetwork-load-probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(kstnetwork-load-probe PRIVATE kstnetwork-core)
  add_dependencies(kstnetwork-core-tests kstnetwork-load-probe)
  target_compile_definitions(kstnetwork-core-tests PRIVATE
    KST_NETWORK_LOAD_PROBE="$<TARGET_FILE:kstnetwork-load-probe>")
endif()
