// Started by the tests with a prepared environment: prints what the library read while it
// loaded, one "name=value" line each.
#include <cstdio>

#include "protocol/setup/switches.h"

int main() {
  namespace proto = network::proto;
  std::printf("KSTCSD_PROTO_CFG_DEBUG=%d\n", proto::cfg::consts::debug ? 1 : 0);
  std::printf("KSTCSD_PROTO_CFG_PRETTY=%d\n", proto::cfg::consts::pretty ? 1 : 0);
  std::printf("KSTCSD_DUMP_REPO_COMMANDS=%d\n", proto::debug::dump_repo_commands ? 1 : 0);
  return 0;
}
