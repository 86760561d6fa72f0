#include <malloc.h>

#include "loader/startup.h"

int main(int argc, char** argv) {
  // Blocks of 512 KiB and more (the growing tables and lists of a product's files, listings)
  // are mapped on their own and go back to the system when freed. By default the allocator
  // raises that bound to the largest block freed so far (a listing of several megabytes), after
  // which those blocks come from the threads' heaps and keep them grown for the rest of the run.
  // The bound stays above the download's chunks, its bodies held in memory and the transfer
  // library's read buffer, taken for each request (256 KiB at most): mapping each of them anew
  // would cost their pages every time.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  // A fixed mapping bound leaves the bound for giving the free top of a heap back at its 128 KiB
  // default: every such block freed at the top would be given back and its pages taken again
  // by the next one. Twice the mapping bound, as the allocator's own adjustment keeps it.
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  return loader::entry(argc, argv);
}
