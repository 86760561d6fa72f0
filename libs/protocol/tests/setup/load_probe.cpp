// Started by the tests with a prepared environment: prints what the library read while it
// loaded, one "name=value" line each.
#include <cstdio>

#include "protocol/setup/switches.h"
#include "protocol/sftp/packets.h"
#include "protocol/shaper/controller.h"

// Prints each setting as the library holds it after start-up, with switches as 1 or 0. The output
// uses the name=value form that the setup test parses.
int main() {
  namespace proto = network::proto;
  std::printf("KSTCSD_PROTO_CFG_DEBUG=%d\n", proto::cfg::consts::debug ? 1 : 0);
  std::printf("KSTCSD_PROTO_CFG_PRETTY=%d\n", proto::cfg::consts::pretty ? 1 : 0);
  std::printf("KSTCSD_DUMP_REPO_COMMANDS=%d\n", proto::debug::dump_repo_commands ? 1 : 0);
  std::printf("KSTCSD_PROTO_MAX_MEMORY_BODY=%u\n", proto::max_memory_body);
  std::printf("KSTCSD_SHAPER_DEBUG=%d\n", proto::shaper::DEBUG ? 1 : 0);
  std::printf("KSTCSD_SHAPER_CHUNK_SIZE=%u\n", proto::shaper::DEFAULT_CHUNK_SIZE);
  std::printf("KSTCSD_SHAPER_CHUNK_WINDOW=%u\n", proto::shaper::DEFAULT_CHUNK_WINDOW);
  // The default bandwidth is 64 bits wide, so it is cast to match %llu.
  std::printf("KSTCSD_SHAPER_DEFAULT_BANDWIDTH=%llu\n",
              static_cast<unsigned long long>(proto::shaper::empty_bandwidths->bandwidth));
  std::printf("KSTCSD_SHAPER_DEFAULT_QUEUESIZE=%u\n", proto::shaper::empty_bandwidths->queue_size);
  std::printf("KSTCSD_SFTP_DEBUG=%d\n", proto::sftp::DEBUG ? 1 : 0);
  std::printf("KSTCSD_SFTP_DATA_CHUNK_SIZE=%u\n", proto::sftp::DATA_CHUNK_SIZE);
  std::printf("KSTCSD_SFTP_NAME_BUNDLE_SIZE=%u\n", proto::sftp::NAME_BUNDLE_SIZE);
  return 0;
}
