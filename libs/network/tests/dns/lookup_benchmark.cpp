// Lookups per second against a dnsmasq on loopback: resolve_name0 without and with the DNS
// cache, and, as the reference, plain c-ares on one reused channel waiting with poll().
#include <ares.h>
#include <poll.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "dnsmasq.h"
#include "network/dns/cache.h"
#include "network/dns/lookup.h"
#include "network/dns/resolver.h"

namespace {

// One dnsmasq serves the whole run, started on first use; its own cache is off, so each query that
// reaches it is answered afresh.
kst_testing::dnsmasq_t& server() {
  static kst_testing::dnsmasq_t dns([] {
    kst_testing::dnsmasq_t::options_t options;
    options.hosts = "192.0.2.10 www.test\n";
    options.extra = {"--cache-size=0"};
    return options;
  }());
  return dns;
}

// With the DNS cache stopped, every resolve_name0 goes out to the server.
void BM_ResolveUncached(benchmark::State& state) {
  dns::resolver::set_servers(server().server());
  dns::cache::stop();
  for (auto _ : state) benchmark::DoNotOptimize(dns::resolve_name0("www.test"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveUncached)->UseRealTime();

// After the first lookup fills the cache, iterations time cache hits; stopping it afterwards keeps
// it out of the next benchmark.
void BM_ResolveCached(benchmark::State& state) {
  dns::resolver::set_servers(server().server());
  dns::cache::start(10, 10);
  for (auto _ : state) benchmark::DoNotOptimize(dns::resolve_name0("www.test"));
  dns::cache::stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveCached)->UseRealTime();

// Completion callback: stores the status the loop below waits on, which starts at -1.
void on_host(void* arg, int status, int, hostent*) { *static_cast<int*>(arg) = status; }

void BM_PlainCares(benchmark::State& state) {
  ares_channel channel = nullptr;
  ares_options options{};
  // "b" limits c-ares to DNS queries, without the hosts file, to match the server-only path.
  char lookups[] = "b";
  options.lookups = lookups;
  if (ares_init_options(&channel, &options, ARES_OPT_LOOKUPS) != ARES_SUCCESS ||
      ares_set_servers_ports_csv(channel, server().server().c_str()) != ARES_SUCCESS) {
    state.SkipWithError("c-ares set-up failed");
    return;
  }
  for (auto _ : state) {
    int status = -1;
    ares_gethostbyname(channel, "www.test", AF_INET, on_host, &status);
    while (status == -1) {
      ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
      // ares_getsock lists the sockets c-ares wants watched; the loop stops at the first slot with
      // neither bit set.
      const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      int count = 0;
      for (; count < ARES_GETSOCK_MAXNUM && (ARES_GETSOCK_READABLE(bits, count) || ARES_GETSOCK_WRITABLE(bits, count));
           ++count) {
        fds[count] = pollfd{sockets[count], POLLIN, 0};
      }
      // A second without activity, or a poll error, leaves status at -1, which the check below
      // counts as a failed lookup.
      if (::poll(fds, static_cast<nfds_t>(count), 1000) <= 0) break;
      for (int i = 0; i < count; ++i) {
        // Only the read side is handed over; ARES_SOCKET_BAD stands for no writable socket.
        if (fds[i].revents != 0) ares_process_fd(channel, fds[i].fd, ARES_SOCKET_BAD);
      }
    }
    // A failed lookup stops the benchmark rather than timing errors.
    if (status != ARES_SUCCESS) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
  ares_destroy(channel);
  // Items equal iterations, so the report reads as lookups per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainCares)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
