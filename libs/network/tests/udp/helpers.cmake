# Datagrams per second into a library UDP socket beside socat, and discovery answers per second,
# in a network namespace of the program's own (a program with its own main, run by hand).
kst_benchmark(kstnetwork-core-udp-benchmark ${CMAKE_CURRENT_LIST_DIR}/udp_benchmark.cpp
              LIBS kstnetwork-core kst-test-support)
