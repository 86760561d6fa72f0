/*
 * Runs blocking c-ares lookups on the calling thread. channel_t builds a channel from the shared
 * resolver settings. run_over_servers then narrows that channel to one configured server at a
 * time, lets the caller's start function issue a request, and drives it with wait_for_answer.
 * wait_for_answer is a poll() loop that feeds socket events and time-outs back into c-ares until
 * the request's callback has written its status. The status int is shared by reference between
 * callback and loop, and is -1 while the request is pending. make_result and raise_for turn the
 * final c-ares status into a result_t and then an exception, and lookup_timer_t logs and counts
 * each lookup's time.
 */
#include "dns/engine.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "dns/log.h"
#include "dns/state.h"
#include "network/dns/inet.h"
#include "network/exceptions/kinds.h"
#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "runtime/exceptions/callstack.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"
#include "runtime/text/format.h"
#include "runtime/text/lstr.h"
#include "runtime/time/time_texts.h"
#include "runtime/time/timers.h"

namespace dns::engine {

using detail::trace;

namespace {

// A timeout of 0 in the settings means unset, so the default is used. The value counts seconds, as
// wait_for_answer scales it by 10^9 to add it to the nanosecond clock.
unsigned effective_timeout() {
  const unsigned t = detail::settings().timeout;
  return t != 0 ? t : detail::default_timeout;
}

// "address:port" of a socket address; "unknown" when there is none.
std::string address_text(const sockaddr_storage& sa, socklen_t length) {
  std::string text;
  // The length checks keep a short address from being read as a full sockaddr_in or sockaddr_in6.
  // For IPv6 the scope goes inside the brackets before the port, e.g. "[fe80::1%2]:53".
  if (sa.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    dinet_ntoa(in.sin_addr, text, true);
    return text + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (sa.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    dinet6_ntoa_ex(in6.sin6_addr, text, static_cast<int>(in6.sin6_scope_id));
    return text + ":" + std::to_string(ntohs(in6.sin6_port));
  }
  return "unknown";
}

std::string socket_text(int fd) {
  sockaddr_storage peer{}, local{};
  socklen_t peer_length = sizeof peer, local_length = sizeof local;
  const std::string peer_text = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0
                                    ? address_text(peer, peer_length)
                                    : "unknown";
  const std::string local_text = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0
                                     ? address_text(local, local_length)
                                     : "unknown";
  return std::to_string(fd) + ":" + peer_text + "-" + local_text;
}

// "<count>:<fd:peer-local,...>" of the descriptors polled for `events`.
std::string socket_set_text(const pollfd* fds, unsigned count, short events) {
  std::string items;
  unsigned n = 0;
  for (unsigned i = 0; i < count; ++i) {
    // Only descriptors polled for one of the requested bits are listed, and n counts them, so the
    // leading count matches the list.
    if ((fds[i].events & events) == 0) continue;
    if (n++ != 0) items += ',';
    items += socket_text(fds[i].fd);
  }
  return std::to_string(n) + ":<" + items + ">";
}

// The IPv6 bytes are copied into an in6_addr because dinet6_ntoa_ex takes that type. A zero port
// is left out, so the text is then just the address.
std::string server_text(const ares_addr_port_node& node) {
  std::string text;
  if (node.family == AF_INET)
    dinet_ntoa(node.addr.addr4, text, true);
  else if (node.family == AF_INET6) {
    in6_addr address;
    std::memcpy(&address, &node.addr.addr6, sizeof address);
    dinet6_ntoa_ex(address, text, 0);
  } else {
    return "unknown family";
  }
  if (node.udp_port != 0) text += ":" + std::to_string(node.udp_port);
  return text;
}

// Drives c-ares for one server until the request has completed, c-ares has no socket left,
// or the server's time is up (then the request is cancelled). poll() is used, so any
// descriptor number works.
void wait_for_answer(const void* id, ares_channel channel, const int& status) {
  // Deadline for this server on the nanosecond steady clock, e.g. a 5 s timeout gives now +
  // 5,000,000,000.
  const std::uint64_t deadline = runtime::timers::steady() + std::uint64_t{effective_timeout()} * 1000000000u;
  for (unsigned pass = 0;; ++pass) {
    // The callback has stored a status, for instance during ares_process_fd in the previous pass,
    // so the request is over.
    if (status != -1) {
      trace(2, "%p: loop #%u c-ares done", id, pass);
      return;
    }
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // ares_getsock reports sockets in slot order, so the first slot with neither bit set ends the
    // list, hence the break below.
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    unsigned count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool readable = ARES_GETSOCK_READABLE(bits, i) != 0;
      const bool writable = ARES_GETSOCK_WRITABLE(bits, i) != 0;
      if (!readable && !writable) break;
      fds[count++] = pollfd{sockets[i], static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), 0};
    }
    const std::uint64_t now = runtime::timers::steady();
    // Past the deadline the limit stays 0, and the request is cancelled below, but only after the
    // socket check.
    const bool general_timeout = now >= deadline;
    timeval limit{0, 0};
    if (!general_timeout) {
      const std::uint64_t left = deadline - now;
      limit.tv_sec = static_cast<time_t>(left / 1000000000u);
      limit.tv_usec = static_cast<suseconds_t>((left % 1000000000u) / 1000u);
    }
    timeval own;
    // ares_timeout returns the smaller of limit and c-ares's own next retry time, so the poll
    // wakes in time for both. For example, 0 s 1500 µs is rounded up to 2 ms.
    const timeval* wait = ares_timeout(channel, &limit, &own);
    // Rounded up: a wait cut to 0 ms would spin until c-ares's time has come.
    const int wait_ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    if (debug::g_dns_debug) {
      trace(2, "%p: loop #%u c-ares nfds=%u, timeout=%ums, r=%s, w=%s", id, pass, count, static_cast<unsigned>(wait_ms),
            socket_set_text(fds, count, POLLIN).c_str(), socket_set_text(fds, count, POLLOUT).c_str());
    }
    // With no socket to wait on the loop ends, whatever the status is.
    if (count == 0) {
      trace(2, "%p: loop #%u c-ares done", id, pass);
      return;
    }
    if (general_timeout) {
      trace(2, "%p: loop #%u c-ares general timeout", id, pass);
      // ares_cancel ends the pending request with ARES_ECANCELLED through its callback.
      // run_over_servers records that status and goes on to the next server.
      ares_cancel(channel);
      return;
    }
    const int rc = ::poll(fds, count, wait_ms);
    if (rc < 0) {
      // A signal interrupted poll(). The pass is repeated, and the time left is computed again.
      if (errno == EINTR) continue;
      const runtime::error_saver_t saved;
      exceptions_namespace::sysselect_exception::raise("select failed because of %s", get_last_error(saved).c_str());
    }
    trace(2, "%p: loop #%u c-ares select() rc=%d", id, pass, rc);
    if (rc == 0) {
      // Poll timed out. Passing no socket lets c-ares run its own retries and time-outs.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (unsigned i = 0; i < count; ++i) {
      const short got = fds[i].revents;
      if (got == 0) continue;
      // Errors and hang-ups are handed over as readable, so c-ares reads the socket and meets the
      // failure. POLLERR also counts as writable.
      ares_process_fd(channel, (got & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : ARES_SOCKET_BAD,
                      (got & (POLLOUT | POLLERR)) != 0 ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace

// Set-up failures are kept in rc rather than thrown, and callers check rc before using the
// channel. Like the timeout, tries fall back to a default when the setting is 0.
channel_t::channel_t() {
  detail::settings_t& s = detail::settings();
  ares_options options{};
  options.timeout = static_cast<int>(effective_timeout());
  options.tries = static_cast<int>(s.tries != 0 ? s.tries : detail::default_tries);
  // c-ares lookup order: the hosts file first, then DNS.
  char lookups[] = "fb";
  options.lookups = lookups;
  // NOROTATE keeps c-ares from rotating among the servers it is given.
  int mask = ARES_OPT_NOROTATE | ARES_OPT_LOOKUPS | ARES_OPT_TRIES | ARES_OPT_TIMEOUT;
  if (s.domains != nullptr && s.domain_count > 0) {
    options.domains = s.domains;
    options.ndomains = s.domain_count;
    mask |= ARES_OPT_DOMAINS;
    trace(2, "%p: init c-ares DNS domains '%s'", static_cast<void*>(this),
          detail::joined_domains(s.domains, s.domain_count).c_str());
  }
  rc = ares_init_options(&channel, &options, mask);
  // A null channel marks a failed init, so the destructor skips ares_destroy.
  if (rc != ARES_SUCCESS) channel = nullptr;
  std::string servers;
  {
    // The server text is copied under the settings' spinlock and used after the lock is released.
    runtime::syncers::xlock_guard<runtime::syncers::spinlock> guard(s.lock);
    servers = s.servers;
  }
  // An empty server string leaves the servers c-ares took from the system configuration.
  if (rc == ARES_SUCCESS && !servers.empty()) {
    trace(2, "%p: init c-ares DNS servers '%s'", static_cast<void*>(this), servers.c_str());
    rc = ares_set_servers_ports_csv(channel, servers.c_str());
  }
  trace(2, "%p: init c-ares timeout=%us, tries=%u -> rc=%d", static_cast<void*>(this),
        static_cast<unsigned>(options.timeout), static_cast<unsigned>(options.tries), rc);
}

channel_t::~channel_t() {
  if (channel != nullptr) ares_destroy(channel);
  trace(2, "%p: die c-ares", static_cast<void*>(this));
}

// status is the int the request callback writes and wait_for_answer reads. Example: server A is
// cancelled at its deadline and server B answers ARES_ENOTFOUND, giving ARES_ENOTFOUND. If A says
// ARES_ENOTFOUND and B then fails with some other error, ARES_ENOTFOUND is kept.
int run_over_servers(channel_t& holder, const std::function<void()>& start, int& status) {
  ares_addr_port_node* servers = nullptr;
  if (const int rc = ares_get_servers_ports(holder.channel, &servers); rc != ARES_SUCCESS) return rc;
  // The list c-ares allocated is freed on every return path, the raise below included.
  const std::unique_ptr<ares_addr_port_node, void (*)(void*)> owned(servers, ares_free_data);
  if (servers == nullptr) exceptions_namespace::dns_exception::raise("DNS server list is empty");
  const void* id = &holder;
  if (debug::g_dns_debug) {
    std::string list;
    unsigned count = 0;
    for (const ares_addr_port_node* node = servers; node != nullptr; node = node->next, ++count) {
      if (count != 0) list += ", ";
      list += server_text(*node);
    }
    trace(12, "%p: found %u DNS servers: %.*s", id, count, static_cast<int>(list.size()), list.data());
  }
  int outcome = ARES_ECANCELLED;
  for (const ares_addr_port_node* node = servers; node != nullptr; node = node->next) {
    trace(2, "%p: try DNS server '%s'", id, server_text(*node).c_str());
    // A copy with next cleared makes the channel use only this server, and the original list stays
    // intact for the loop.
    ares_addr_port_node one = *node;
    one.next = nullptr;
    if (const int rc = ares_set_servers_ports(holder.channel, &one); rc != ARES_SUCCESS) return rc;
    // Reset to pending before each request, so a status left by the previous server is not taken
    // as this one's.
    status = -1;
    start();
    wait_for_answer(id, holder.channel, status);
    switch (status) {
      // Success and these errors end the search at once, without asking the remaining servers.
      case ARES_SUCCESS:
      case ARES_ENOTIMP:
      case ARES_EBADNAME:
      case ARES_ENOMEM:
      case ARES_EDESTRUCTION:
        return status;
      case ARES_ENOTFOUND:
      case ARES_ECANCELLED:
        outcome = status;
        break;
      default:
        if (outcome != ARES_ENOTFOUND) outcome = status;
        break;
    }
  }
  return outcome;
}

std::string status_text(int status) {
  std::string text = ares_strerror(status);
  // Lower-casing the first letter lets the message read inside sentences such as "because of %s".
  if (!text.empty()) text[0] = runtime::lstr_t::lc(text[0]);
  return text;
}

result_t make_result(const void* id, int status, const char* operation) {
  const std::string text = status_text(status);
  trace(2, "%p: c-ares %s rc=%d (%s)", id, operation, status, text.c_str());
  // Only ARES_ETIMEOUT counts as a time-out. A request cancelled at the deadline gives
  // ARES_ECANCELLED, which becomes an error text.
  if (status == ARES_SUCCESS) return result_t();
  if (status == ARES_ETIMEOUT) return result_t::timed_out();
  return result_t(std::string(text));
}

void raise_for(const result_t& result, const char* format, const char* name) {
  if (result.good()) return;
  if (result.timeout) exceptions_namespace::dns_timeout_exception::raise(format, name, ares_strerror(ARES_ETIMEOUT));
  exceptions_namespace::host_not_found_exception::raise(format, name, result.error.c_str());
}

lookup_timer_t::lookup_timer_t(std::string name, unsigned ip_version, bool is_host)
    : name_(std::move(name)), started_(runtime::timers::steady()), ip_version_(ip_version), is_host_(is_host) {}

void lookup_timer_t::finish() {
  // finished_ makes finish idempotent, so an explicit call followed by the destructor logs only
  // once.
  if (finished_) return;
  finished_ = true;
  // Set by a worker that answered a special name without DNS.
  if (local) return;
  // The nanoseconds are divided by 10 for from_ticks and by 10^6 for the running millisecond
  // total.
  const std::uint64_t elapsed_ns = runtime::timers::steady() - started_;
  const char* kind = is_host_ ? "host" : "address";
  detail::log(
      13, "Resolve IPv%u %s \"%s\" time is %s", ip_version_, kind, name_.c_str(),
      runtime::elapsed_time(runtime::timegap_t::from_ticks(static_cast<std::int64_t>(elapsed_ns / 10))).c_str());
  // Running totals kept in the resolver's shared state.
  ++detail::lookups;
  detail::lookup_ms += elapsed_ns / 1000000u;
  // The call stack is printed only when DNS debugging is on, stack printing is on, and class 13 of
  // the DNS subsystem is logged.
  if (debug::g_dns_debug && exceptions::print_stack) {
    if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_DNS, 13)) {
      runtime::logging::log(code, "Resolve IPv%u %s \"%s\" called with following stack", ip_version_, kind,
                            name_.c_str());
      if (const auto stack = exceptions::callstack_t::create(0)) stack->print(0, code, 0);
    }
  }
}

}  // namespace dns::engine
