// The TLS client work of the internet clients in the network core's statistics
// (network::ssl::stat), counted only while statistics are on.
#pragma once

#include "network/tls/context.h"
#include "runtime/stats/monitoring.h"

namespace network::detail {

// For its whole scope: adds the thread CPU time it lasted to cli_time and, for the set-up of a
// handshake's TLS context, one to cli_calls.
class tls_client_work_t {
 public:
  explicit tls_client_work_t(bool handshake) noexcept : scope_(&ssl::stat::cli_time, false) {
    if (handshake && runtime::monitoring::stat::enabled()) ++ssl::stat::cli_calls;
  }
  tls_client_work_t(const tls_client_work_t&) = delete;
  tls_client_work_t& operator=(const tls_client_work_t&) = delete;

 private:
  runtime::monitoring::stat scope_;
};

}  // namespace network::detail
