// The load-time set-up of the network core library: one object, constructed ahead of every
// other static object of the library (and after the runtime's own set-up, which has applied
// the variables file), runs the steps below in this order; its destruction, the last of the
// library's, stops c-ares.
#include <ares.h>

#include <cstdio>
#include <exception>

#include "network/setup/switches.h"
#include "network/timers/periodic.h"
#include "network/timers/steady.h"
#include "network/udp/socket.h"
#include "runtime/exceptions/exception.h"
#include "runtime/init/tunables.h"
#include "setup/subsystems_internal.h"
#include "setup/switches_internal.h"
#include "tls/debug.h"

namespace network::detail {
namespace {

using runtime::check_if_set;

void read_switches() {
  timers::periodic::DEBUG = check_if_set("KSTCSD_NETWORK_PTIMER_DEBUG");
  timers::steady::DEBUG = check_if_set("KSTCSD_NETWORK_STIMER_DEBUG");
  tls::DEBUG = check_if_set("KSTCSD_NETWORK_TLS_DEBUG");
  udp::socket::DEBUG = check_if_set("KSTCSD_NETWORK_UDP_DEBUG");
  debug::REQUEST = check_if_set("KSTCSD_NETWORK_REQUEST_DEBUG");
  debug::TRANSPORT = check_if_set("KSTCSD_TRANSPORT_LAYER_DEBUG");
  debug::ZFILTER = check_if_set("KSTCSD_ZFILTER_DEBUG");
  stream::buffer_debug = check_if_set("KSTCSD_STREAM_BUFFER_DEBUG");
  stream::socket_debug = check_if_set("KSTCSD_STREAM_SOCKET_DEBUG");
  stream::socket_debug_deep = check_if_set("KSTCSD_STREAM_SOCKET_DEEP_DEBUG");
  stream::socket_delay = check_if_set("KSTCSD_STREAM_SOCKET_DELAY");
  stream::format_endpoint_with_ptr = check_if_set("KSTCSD_STREAM_ENDPOINT_WITH_PTR");
  stream::accept_handshake_seconds =
      static_cast<unsigned>(env_get_number("KSTCSD_STREAM_ACCEPT_HANDSHAKE_TIMEOUT", 60, 1, 86400));
  dns::debug::g_dns_debug = check_if_set("KSTCSD_DEBUG_DNS");
  dns::debug::g_dns_cache_debug = check_if_set("KSTCSD_DEBUG_DNS_CACHE");
  request_cache_enabled = !check_if_set("KSTCSD_NO_REQUEST_CACHE");
}

void read_tunables() {
  discovery_max_senders = static_cast<std::uint32_t>(env_get_number("KSTCSD_DISCOVERY_MAX_SENDERS", 64, 1, 65536));
}

// Every c-ares facility; the result is not looked at: a failure shows in the first lookup.
void start_cares() { ares_library_init(ARES_LIB_INIT_ALL); }

// Runs one step. A step that fails is reported on standard error and the load goes on with
// that step's defaults.
template <class Step>
void run(const char* name, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kstnetwork-core: load step \"%s\" failed because of %s\n", name,
                 exceptions::impl::what(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "kstnetwork-core: load step \"%s\" failed because of general error\n", name);
  }
}

struct load_sequence {
  load_sequence() noexcept {
    run("switches", read_switches);
    run("tunables", read_tunables);
    run("logging subsystems", register_subsystems);
    run("c-ares", start_cares);
    run("TLS", tls::detail::load);
  }
  ~load_sequence() { ares_library_cleanup(); }
};

// Priority 101 puts this object ahead of every static object of the library with the default
// priority, and makes its destruction the last.
__attribute__((init_priority(101))) load_sequence g_load_sequence;

}  // namespace
}  // namespace network::detail
