#include <malloc.h>

#include "loader/startup.h"

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more are mapped on their own and go back to the system when freed.
  // By default the allocator raises that bound to the largest block freed so far (a listing
  // of several megabytes here), after which the bodies held in memory and other large
  // short-lived blocks come from the heaps of the threads that use them and keep those heaps
  // grown for the rest of the run.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return loader::entry(argc, argv);
}
