/*
 * Resolves host names to IPv4 and IPv6 addresses, addresses back to names, and SRV records,
 * blocking on the calling thread. Name and address lookups look in the shared cache first. On a
 * miss, a worker answers special names and literals locally, or builds a channel and a request_t
 * and runs one c-ares request over the servers through the engine, with a callback filling the
 * request. Each outcome, failures included, is cached before raise_for turns a failure into an
 * exception. SRV lookups use no cache and order their answers with srv_order.
 */
#include "network/dns/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "dns/cache_impl.h"
#include "dns/engine.h"
#include "dns/log.h"
#include "network/address/host_port.h"
#include "network/core/random.h"
#include "network/dns/inet.h"
#include "network/dns/punycode.h"
#include "network/exceptions/kinds.h"
#include "runtime/exceptions/exception.h"
#include "runtime/text/format.h"

namespace dns {

namespace {

using detail::trace;
using engine::channel_t;
using engine::lookup_timer_t;

// Each format takes the host text and then the reason.
constexpr const char* k_name_format = "unable to resolve address of host \"%s\" because of %s";
constexpr const char* k_addr_format = "unable to resolve name of host \"%s\" because of %s";
constexpr const char* k_srv_format = "unable to resolve DNS SRV record of host \"%s\" because of %s";

bool is(const char* name, const char* special) { return runtime::lstr_t(name).ic_eq(special); }

// An address literal: an IPv4 one, or an IPv6 one in brackets whose scope may also name an
// interface, which is never a name to look up.
bool literal(const std::string& host) {
  if (is_ip_address(host)) return true;
  if (!host.starts_with('[')) return false;
  try {
    return network::parse_host(runtime::lstr_t(host)).ipv6();
  } catch (const exceptions_namespace::net_address_format_exception::shell&) {
    return false;
  }
}

// One SRV answer, with the priority and weight that srv_order uses.
struct srv_target_t {
  unsigned short priority;
  unsigned short weight;
  std::string text;  // host:port
};

// What a c-ares request hands back to the lookup that issued it. Declared before the channel
// so that it outlives requests the channel's destruction ends.
struct request_t {
  const void* id;
  // -1 while pending. The callback stores the c-ares status here, and run_over_servers and
  // wait_for_answer watch it.
  int status = -1;
  // The answer's address family, which the worker checks against the one it asked for.
  int family = 0;
  // Point into the caller's output, so the callbacks append straight into it.
  std::vector<in_addr>* ip4 = nullptr;
  std::vector<ip6pp_t>* ip6 = nullptr;
  std::string* name = nullptr;
  std::vector<srv_target_t> srv;
};

void on_host4(void* arg, int status, int, hostent* host) {
  auto& r = *static_cast<request_t*>(arg);
  trace(2, "%p: gethostbyname V4 c-ares CB status=%u (%s)", r.id, static_cast<unsigned>(status),
        engine::status_text(status).c_str());
  r.status = status;
  // A failed or empty answer leaves the output untouched. Addresses of another family are skipped
  // too, and the worker reports the mismatch.
  if (status != ARES_SUCCESS || host == nullptr) return;
  r.family = host->h_addrtype;
  if (r.family != AF_INET) return;
  // h_addr_list ends with a null pointer, and each entry is copied as an in_addr.
  for (char** a = host->h_addr_list; *a != nullptr; ++a) {
    in_addr address;
    std::memcpy(&address, *a, sizeof address);
    r.ip4->push_back(address);
  }
}

void on_host6(void* arg, int status, int, hostent* host) {
  auto& r = *static_cast<request_t*>(arg);
  trace(2, "%p: gethostbyname V6 c-ares CB status=%u (%s)", r.id, static_cast<unsigned>(status),
        engine::status_text(status).c_str());
  r.status = status;
  if (status != ARES_SUCCESS || host == nullptr) return;
  r.family = host->h_addrtype;
  if (r.family != AF_INET6) return;
  for (char** a = host->h_addr_list; *a != nullptr; ++a) {
    ip6pp_t address{};
    std::memcpy(&address.addr, *a, sizeof address.addr);
    r.ip6->push_back(address);
  }
}

void on_name(void* arg, int status, int, char* node, char*) {
  auto& r = *static_cast<request_t*>(arg);
  trace(2, "%p: getnameinfo c-ares CB status=%u (%s)", r.id, static_cast<unsigned>(status),
        engine::status_text(status).c_str());
  r.status = status;
  // At most 1024 characters of the node name are copied.
  if (status == ARES_SUCCESS && node != nullptr) r.name->assign(node, strnlen(node, 1024));
}

void on_srv(void* arg, int status, int, unsigned char* answer, int length) {
  auto& r = *static_cast<request_t*>(arg);
  trace(2, "%p: query (SRV record) c-ares CB status=%u (%s)", r.id, static_cast<unsigned>(status),
        engine::status_text(status).c_str());
  if (status == ARES_SUCCESS) {
    ares_srv_reply* replies = nullptr;
    // A parse failure replaces the success status, so the lookup fails even though the query was
    // answered.
    status = ares_parse_srv_reply(answer, length, &replies);
    for (const ares_srv_reply* reply = replies; reply != nullptr; reply = reply->next) {
      r.srv.push_back({reply->priority, reply->weight, std::string(reply->host) + ":" + std::to_string(reply->port)});
    }
    if (replies != nullptr) ares_free_data(replies);
  }
  // Stored last, after the replies have been copied.
  r.status = status;
}

// Runs one request over the servers and forms its result.
template <class Issue>
result_t run(channel_t& channel, request_t& request, const char* operation, Issue&& issue) {
  // issue is passed as the start function, which is called once for each server tried.
  const int status = engine::run_over_servers(channel, issue, request.status);
  return engine::make_result(&channel, status, operation);
}

result_t host4_worker(const char* name, std::vector<in_addr>& out, lookup_timer_t& timer) {
  if (is(name, "localhost")) {
    out.push_back(in_addr{htonl(INADDR_LOOPBACK)});
    timer.local = true;
    return result_t();
  }
  if (is(name, "invalid")) {
    timer.local = true;
    return result_t("Invalid IPv4 address");
  }
  in_addr literal;
  // A literal is answered without DNS but not marked local, so it is still timed and counted.
  if (dinet_aton(name, literal)) {
    out.push_back(literal);
    return result_t();
  }
  request_t request;
  request.ip4 = &out;
  channel_t channel;
  request.id = &channel;
  // A failed channel set-up becomes the result of the operation.
  if (channel.rc != ARES_SUCCESS) return engine::make_result(&channel, channel.rc, "gethostbyname");
  trace(2, "%p: gethostbyname V4 c-ares '%s'", request.id, name);
  // The name is converted to punycode before it is sent, so non-ASCII names go out in ASCII form.
  const std::string ascii = to_punycode(name);
  trace(2, "%p: gethostbyname V4 c-ares name converted from '%s' to '%s'", request.id, name, ascii.c_str());
  result_t result = run(channel, request, "gethostbyname",
                        [&] { ares_gethostbyname(channel.channel, ascii.c_str(), AF_INET, on_host4, &request); });
  // An answer of another family becomes an error, even though c-ares reported success.
  if (result.good() && request.family != AF_INET) return result_t("Returned address is not IPv4 one");
  return result;
}

result_t host6_worker(const char* name, std::vector<ip6pp_t>& out, lookup_timer_t& timer) {
  // The bracketed spellings also count, e.g. "[LOCALHOST]" gives ::1 with scope 0.
  if (is(name, "localhost") || is(name, "[localhost]")) {
    out.push_back(ip6pp_t{in6addr_loopback, 0});
    timer.local = true;
    return result_t();
  }
  if (is(name, "invalid") || is(name, "[invalid]")) {
    timer.local = true;
    return result_t("Invalid IPv6 address");
  }
  ip6pp_t literal{};
  // Bracketed and bare literals are both taken here, with their scope.
  if (dinet6_aton(name, literal.addr, &literal.scope)) {
    out.push_back(literal);
    return result_t();
  }
  std::string plain = name;
  // Brackets around a name are dropped before the lookup, so "[host.example]" is looked up as
  // "host.example".
  if (plain.size() >= 2 && plain.front() == '[' && plain.back() == ']') plain = plain.substr(1, plain.size() - 2);
  request_t request;
  request.ip6 = &out;
  channel_t channel;
  request.id = &channel;
  if (channel.rc != ARES_SUCCESS) return engine::make_result(&channel, channel.rc, "gethostbyname6");
  trace(2, "%p: gethostbyname V6 c-ares '%s'", request.id, plain.c_str());
  const std::string ascii = to_punycode(plain);
  trace(2, "%p: gethostbyname V6 c-ares name converted from '%s' to '%s'", request.id, plain.c_str(), ascii.c_str());
  result_t result = run(channel, request, "gethostbyname6",
                        [&] { ares_gethostbyname(channel.channel, ascii.c_str(), AF_INET6, on_host6, &request); });
  if (result.good() && request.family != AF_INET6) return result_t("Returned address is not IPv6 one");
  return result;
}

// LOOKUPHOST asks for the host name only. NAMEREQD makes an address with no name fail rather than
// come back as numeric text.
constexpr int k_nameinfo_flags = ARES_NI_LOOKUPHOST | ARES_NI_NAMEREQD;

result_t addr4_worker(in_addr addr, std::string& name, lookup_timer_t& timer) {
  if (addr.s_addr == htonl(INADDR_LOOPBACK)) {
    name = "localhost";
    timer.local = true;
    return result_t();
  }
  request_t request;
  request.name = &name;
  channel_t channel;
  request.id = &channel;
  if (channel.rc != ARES_SUCCESS) return engine::make_result(&channel, channel.rc, "getnameinfo");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  std::string text;
  dinet_ntoa(addr, text, true);
  trace(2, "%p: getnameinfo c-ares V4 addr=%u (%s)", request.id, static_cast<unsigned>(addr.s_addr), text.c_str());
  if (addr.s_addr == 0) {
    name = "0";
    return result_t();
  }
  trace(2, "%p: getnameinfo V4 flags=%04x c-ares '%s'", request.id, static_cast<unsigned>(k_nameinfo_flags),
        text.c_str());
  return run(channel, request, "getnameinfo", [&] {
    ares_getnameinfo(channel.channel, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, k_nameinfo_flags, on_name,
                     &request);
  });
}

result_t addr6_worker(in6_addr addr, int scope, const std::string& text, std::string& name, lookup_timer_t& timer) {
  // ::1 maps to "[localhost]" without DNS.
  if (IN6_IS_ADDR_LOOPBACK(&addr)) {
    name = "[localhost]";
    timer.local = true;
    return result_t();
  }
  // The answer is gathered apart, so the caller's name is written only on success.
  std::string found;
  request_t request;
  request.name = &found;
  channel_t channel;
  request.id = &channel;
  if (channel.rc != ARES_SUCCESS) return engine::make_result(&channel, channel.rc, "getnameinfo6");
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = addr;
  sa.sin6_scope_id = static_cast<std::uint32_t>(scope);
  trace(2, "%p: getnameinfo c-ares V6 (%s)", request.id, text.c_str());
  trace(2, "%p: getnameinfo V6 flags=%04x c-ares '%s'", request.id, static_cast<unsigned>(k_nameinfo_flags),
        text.c_str());
  result_t result = run(channel, request, "getnameinfo6", [&] {
    ares_getnameinfo(channel.channel, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, k_nameinfo_flags, on_name,
                     &request);
  });
  if (result.good()) name = IN6_IS_ADDR_V4MAPPED(&addr) ? found : "[" + found + "]";
  return result;
}

// Copies the name into the caller's buffer and returns it.
char* deliver(const std::string& name, char* buf, unsigned size) { return str_cpy_n(buf, name.c_str(), size); }

// RFC 2782 order: ascending priority; within a priority, entries picked one by one at random
// with a chance in proportion to their weight (entries of weight 0 first in the running sums,
// so they are picked rarely but not never).
std::vector<std::string> srv_order(std::vector<srv_target_t> all) {
  // Priorities ascend, and within a priority weight-0 entries come first. Otherwise the stable
  // sort keeps the answer order.
  std::stable_sort(all.begin(), all.end(), [](const srv_target_t& a, const srv_target_t& b) {
    return a.priority != b.priority ? a.priority < b.priority : (a.weight == 0) > (b.weight == 0);
  });
  std::vector<std::string> ordered;
  for (std::size_t first = 0; first < all.size();) {
    std::size_t last = first;
    while (last < all.size() && all[last].priority == all[first].priority) ++last;
    std::vector<srv_target_t> group(all.begin() + static_cast<std::ptrdiff_t>(first),
                                    all.begin() + static_cast<std::ptrdiff_t>(last));
    while (!group.empty()) {
      std::uint32_t sum = 0;
      for (const srv_target_t& t : group) sum += t.weight;
      // pick is below sum + 1, that is 0..sum. Example: weights 0, 60, 40 give sum 100 and running
      // sums 0, 60, 100. A pick of 0 takes the weight-0 entry, 1..60 the second entry and 61..100
      // the third. With all weights 0 the pick is 0, so the first entry is taken each time and the
      // order is kept.
      const std::uint32_t pick = network::ip::get_random_less_than(sum + 1);
      std::uint32_t running = 0;
      std::size_t chosen = group.size() - 1;
      for (std::size_t i = 0; i < group.size(); ++i) {
        running += group[i].weight;
        if (running >= pick) {
          chosen = i;
          break;
        }
      }
      ordered.push_back(std::move(group[chosen].text));
      // The chosen entry leaves the group, and the sums are rebuilt for the rest.
      group.erase(group.begin() + static_cast<std::ptrdiff_t>(chosen));
    }
    first = last;
  }
  return ordered;
}

}  // namespace

// Failures are cached too. A hit replays the cached result, raising the same exception, and
// returns the cached vector, which callers share.
sh_in_addrs_t resolve_name0(const char* name) {
  const sh_cache_t cache = get_sh_cache();
  if (cache) {
    if (const auto entry = cache->impl().name_ip4.find(name)) {
      engine::raise_for(*entry->result, k_name_format, name);
      return entry->value;
    }
  }
  auto addresses = std::make_shared<std::vector<in_addr>>();
  // The timer starts only on a cache miss. Its destructor logs the time even when raise_for throws
  // below.
  lookup_timer_t timer(name, 4, true);
  const result_t result = host4_worker(name, *addresses, timer);
  if (cache) cache->impl().name_ip4.add(name, addresses, std::make_shared<result_t>(result));
  engine::raise_for(result, k_name_format, name);
  return addresses;
}

sh_ip6pps_t resolve_name_ex0(const char* name) {
  const sh_cache_t cache = get_sh_cache();
  if (cache) {
    if (const auto entry = cache->impl().name_ip6.find(name)) {
      engine::raise_for(*entry->result, k_name_format, name);
      return entry->value;
    }
  }
  auto addresses = std::make_shared<std::vector<ip6pp_t>>();
  lookup_timer_t timer(name, 6, true);
  const result_t result = host6_worker(name, *addresses, timer);
  if (cache) cache->impl().name_ip6.add(name, addresses, std::make_shared<result_t>(result));
  engine::raise_for(result, k_name_format, name);
  return addresses;
}

in_addr resolve_name(const char* name) {
  const sh_in_addrs_t addresses = resolve_name0(name);
  // A successful lookup can still hold no addresses, which is an error here. Otherwise the first
  // address is returned.
  if (addresses->empty()) {
    exceptions_namespace::empty_answer_exception::raise(k_name_format, name, "empty answer received");
  }
  return addresses->front();
}

in6_addr resolve_name_ex(const char* name, int* scope) {
  const sh_ip6pps_t addresses = resolve_name_ex0(name);
  if (addresses->empty()) {
    exceptions_namespace::empty_answer_exception::raise(k_name_format, name, "empty answer received");
  }
  // scope may be null when the caller does not need it.
  if (scope != nullptr) *scope = addresses->front().scope;
  return addresses->front().addr;
}

void resolve_name(const char* name, strings_t& out, std::string* error) {
  const runtime::lstr_t text(name);
  std::string host, port;
  // Splits the text into host and port. "[::1]:80" splits at the bracket into "[::1]" and "80",
  // and "example.org:443" splits at the last colon into "example.org" and "443". Text with no
  // colon is all host.
  if (const std::uint32_t close = text.find(']'); close != 0xFFFFFFFFu) {
    host.assign(text.data, close + 1);
    // Text after the bracket that is not ":port" is ignored.
    if (close + 1 < text.length && text.data[close + 1] == ':')
      port.assign(text.data + close + 2, text.length - close - 2);
  } else if (const std::uint32_t colon = text.r_find(':'); colon != 0xFFFFFFFFu) {
    host.assign(text.data, colon);
    port.assign(text.data + colon + 1, text.length - colon - 1);
  } else {
    host = text.to_string();
  }
  const std::string suffix = port.empty() ? std::string() : ":" + port;
  std::string failure;
  std::vector<std::string> found;
  // An IPv6 address must be bracketed to carry a port: a bare one was cut at its last colon
  // above, and what is left of it names no host.
  const bool bare_ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  // For example, "::1" was split into host ":" and port "1".
  if (bare_ipv6) {
    failure = runtime::d_format(k_name_format, name, "an IPv6 address must be written in square brackets");
  } else if (literal(host)) {
    out.push_back(host + suffix);
    return;
  } else {
    // Both families are asked, and the addresses of each are collected with the port suffix.
    try {
      const sh_in_addrs_t addresses = resolve_name0(host.c_str());
      for (const in_addr& a : *addresses) {
        std::string entry;
        dinet_ntoa(a, entry, true);
        found.push_back(entry + suffix);
      }
    } catch (const exceptions::impl::exception::shell& e) {
      // The IPv4 failure text is kept. An IPv6 failure is recorded only when nothing was found and
      // no IPv4 failure text exists.
      failure = e.what();
    }
    try {
      const sh_ip6pps_t addresses = resolve_name_ex0(host.c_str());
      for (const ip6pp_t& a : *addresses) {
        std::string entry;
        dinet6_ntoa_ex(a.addr, entry, a.scope);
        found.push_back(entry + suffix);
      }
    } catch (const exceptions::impl::exception::shell& e) {
      if (found.empty() && failure.empty()) failure = e.what();
    }
  }
  // Any address found clears the failure. Otherwise the reason is logged at class 3.
  if (found.empty())
    detail::log(3, "%s", failure.c_str());
  else
    failure.clear();
  // The addresses are shuffled into random order, then appended after what out already held.
  std::shuffle(found.begin(), found.end(), std::mt19937(std::random_device{}()));
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  // Empty when any address was found.
  if (error != nullptr) *error = failure;
}

// The dotted text names the address in exceptions and in the timing log. The cache is keyed by the
// binary address.
char* resolve_addr(in_addr addr, char* buf, unsigned size) {
  std::string text;
  dinet_ntoa(addr, text, true);
  const sh_cache_t cache = get_sh_cache();
  if (cache) {
    if (const auto entry = cache->impl().ip4_name.find(addr)) {
      engine::raise_for(*entry->result, k_addr_format, text.c_str());
      return deliver(*entry->value, buf, size);
    }
  }
  auto name = std::make_shared<std::string>();
  lookup_timer_t timer(text, 4, false);
  const result_t result = addr4_worker(addr, *name, timer);
  if (cache) cache->impl().ip4_name.add(addr, name, std::make_shared<result_t>(result));
  engine::raise_for(result, k_addr_format, text.c_str());
  return deliver(*name, buf, size);
}

char* resolve_addr(in6_addr addr, char* buf, unsigned size, int scope) {
  std::string text;
  dinet6_ntoa_ex(addr, text, scope);
  // The cache key includes the scope, so the same address with another scope is looked up
  // separately.
  const ip6pp_t key{addr, scope};
  const sh_cache_t cache = get_sh_cache();
  if (cache) {
    if (const auto entry = cache->impl().ip6_name.find(key)) {
      engine::raise_for(*entry->result, k_addr_format, text.c_str());
      return deliver(*entry->value, buf, size);
    }
  }
  auto name = std::make_shared<std::string>();
  lookup_timer_t timer(text, 6, false);
  const result_t result = addr6_worker(addr, scope, text, *name, timer);
  if (cache) cache->impl().ip6_name.add(key, name, std::make_shared<result_t>(result));
  engine::raise_for(result, k_addr_format, text.c_str());
  return deliver(*name, buf, size);
}

char* resolve_addr(const sockaddr& sa, char* buf, unsigned size) {
  if (sa.sa_family == AF_INET) return resolve_addr(reinterpret_cast<const sockaddr_in&>(sa).sin_addr, buf, size);
  // The IPv6 form is looked up with scope 0.
  if (sa.sa_family == AF_INET6) return resolve_addr(reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, buf, size, 0);
  // Other families raise dns_exception with the family number.
  exceptions_namespace::dns_exception::raise(
      "unable to resolve address to host name because of unknown address family #%u",
      static_cast<unsigned>(sa.sa_family));
}

// SRV lookups use neither the cache nor a lookup timer. A failure raises before out is touched,
// and on success out is replaced by the ordered host:port list.
void resolve_srv_record(const char* name, std::vector<std::string>& out) {
  request_t request;
  channel_t channel;
  request.id = &channel;
  const result_t result =
      channel.rc != ARES_SUCCESS
          ? engine::make_result(&channel, channel.rc, "getsrvrecord")
          : run(channel, request, "getsrvrecord", [&] { ares_query(channel.channel, name, 1, 33, on_srv, &request); });
  engine::raise_for(result, k_srv_format, name);
  out = srv_order(std::move(request.srv));
}

in_addr dinet_aton(const char* text) {
  in_addr literal;
  // Literal text is converted directly. Anything else goes to DNS through resolve_name, which
  // raises on failure or on an empty answer.
  return dinet_aton(text, literal) ? literal : resolve_name(text);
}

in6_addr dinet6_aton(const char* text) { return dinet6_aton_ex(text, nullptr); }

in6_addr dinet6_aton_ex(const char* text, int* scope) {
  in6_addr literal;
  // Works the same way for IPv6: scope is filled from the literal, or from the first address
  // found.
  return dinet6_aton(text, literal, scope) ? literal : resolve_name_ex(text, scope);
}

}  // namespace dns
