// For fuzz targets whose texts hold host names: lookups go to a loopback port where nothing
// answers, so each fails at once instead of waiting for a real server.
#pragma once

#include "network/dns/resolver.h"

inline void use_offline_resolver() {
  static const bool configured = [] {
    dns::resolver::set_servers("127.0.0.1:1");
    dns::resolver::set_timeout(1, 1);
    return true;
  }();
  (void)configured;
}
