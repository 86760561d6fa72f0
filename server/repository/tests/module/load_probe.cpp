// Prints the load-time switches and tunables of the repository library, for tests that start
// it with a prepared environment.
#include <cstdio>

#include "server/repository/module/globals.h"

int main() {
  using namespace server::repository;
  std::printf("reupdate_retry_num=%u\n", tunables::reupdate_retry_num);
  std::printf("ondemand_retry_sec=%lld\n", static_cast<long long>(tunables::ondemand_retry_sec.get(0, 0)));
  std::printf("ondemand_retry_num=%u\n", tunables::ondemand_retry_num);
  std::printf("twin_revalidate=%u\n", tunables::twin_revalidate);
  std::printf("debug_cache=%d\n", debug::CACHE ? 1 : 0);
  std::printf("debug_entries=%d\n", debug::ENTRIES ? 1 : 0);
  std::printf("show_generated_meta=%d\n", SHOW_GENERATED_META ? 1 : 0);
  return 0;
}
