/*
 * Lists the host's IPv4 and IPv6 addresses with the system getifaddrs call and turns each one into
 * an ifaddr_t. Each ifaddr_t carries its interface's name, flags and hardware address, plus a
 * netmask rebuilt from the prefix length of the system mask. Entries are first grouped by
 * interface name, so the packet-family entry's MAC reaches every address of that interface
 * wherever it appears in the system list; the groups are then flattened in first-seen order.
 * Around this sit helpers that build masks from prefix lengths and count them back, look up the
 * MAC of a given address, report which families exist, and convert IPv6 addresses to and from big
 * numbers with byte 0 most significant.
 */
#include "network/ip/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <asio/ip/address.hpp>

#include <cstring>
#include <memory>
#include <vector>

#include "ip/mask.h"
#include "network/dns/inet.h"
#include "network/exceptions/kinds.h"
#include "network/range/range.h"
#include "runtime/big/number.h"
#include "runtime/logging/log.h"
#include "runtime/text/format.h"

namespace network {

namespace detail {

sockaddr_t make_mask(sa_family_t family, unsigned prefix) {
  sockaddr_t mask;
  if (family == AF_INET) {
    // The prefix is capped at 32, and zero is handled on its own because shifting a 32-bit value
    // by 32 is undefined; prefix 20 gives ~0 << 12 = 0xFFFFF000, that is 255.255.240.0.
    const unsigned n = prefix > 32 ? 32 : prefix;
    in_addr a;
    a.s_addr = htonl(n == 0 ? 0 : ~std::uint32_t{0} << (32 - n));
    mask.assign(a);
    return mask;
  }
  if (family == AF_INET6) {
    unsigned n = prefix > 128 ? 128 : prefix;
    in6_addr a{};
    for (unsigned char& byte : a.s6_addr) {
      const unsigned bits = n > 8 ? 8 : n;
      // Each byte takes up to 8 of the remaining bits, and the low byte of 0xFF00 >> bits keeps
      // that many leading ones: 8 gives 0xFF, 4 gives 0xF0 and 0 gives 0x00, so prefix 20 yields
      // FF FF F0 00 followed by zeros.
      byte = static_cast<unsigned char>(0xFF00u >> bits);
      n -= bits;
    }
    mask.assign(a, 0);
    return mask;
  }
  exceptions_namespace::BUG_exception::raise("unknown family %u to make mask", static_cast<unsigned>(family));
}

unsigned prefix_length(const unsigned char* bytes, unsigned size) {
  unsigned n = 0;
  for (unsigned i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((bytes[i] >> bit & 1) == 0) return n;
      ++n;
    }
  }
  return n;
}

}  // namespace detail

namespace {

// Lets unique_ptr release the system list on every exit from getifaddrs, including the exceptions
// raised after it is obtained.
struct ifaddrs_deleter {
  void operator()(::ifaddrs* list) const { ::freeifaddrs(list); }
};

// The prefix length a system netmask stands for.
unsigned prefix_of(const sockaddr* netmask) {
  // A missing netmask counts as prefix 0, so make_mask later yields an all-zero mask; families
  // other than IPv4 and IPv6 also give 0.
  if (netmask == nullptr) return 0;
  if (netmask->sa_family == AF_INET) {
    return detail::prefix_length(
        reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr), 4);
  }
  if (netmask->sa_family == AF_INET6) {
    return detail::prefix_length(reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr.s6_addr, 16);
  }
  return 0;
}

// An interface with what the list repeats in each of its elements, and its addresses.
struct interface_t {
  // Name, friendly name, flags and MAC, copied into every output element of this interface.
  ifaddr_t common;
  std::vector<ifaddr_t> addresses;
};

}  // namespace

ifaddrs_t getifaddrs(std::uint16_t family) {
  // Family 0 means both IPv4 and IPv6.
  if (family != 0 && family != AF_INET && family != AF_INET6) {
    exceptions_namespace::BUG_exception::raise("proto family %u not supported", static_cast<unsigned>(family));
  }
  ::ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    // The error is captured right after the failing call, before the message is built.
    const runtime::error_saver_t saved;
    exceptions_namespace::network_exception::raise("unable to get adapters addresses because of %s",
                                                   get_last_error(saved).c_str());
  }
  // Owns the list from here on, so it is freed when the function returns or throws.
  const std::unique_ptr<::ifaddrs, ifaddrs_deleter> owned(raw);
  // Interfaces in the order the system first names them; their hardware addresses come with
  // the packet family.
  std::vector<interface_t> interfaces;
  // A linear search by name; the first entry seen for a name fixes the interface's flags, and
  // later entries for it do not change them.
  const auto interface_of = [&](const ::ifaddrs& entry) -> interface_t& {
    for (interface_t& i : interfaces) {
      if (i.common.name == entry.ifa_name) return i;
    }
    interface_t& i = interfaces.emplace_back();
    i.common.name = i.common.friendly_name = entry.ifa_name;
    i.common.up = (entry.ifa_flags & IFF_UP) != 0 && (entry.ifa_flags & IFF_RUNNING) != 0;
    i.common.loopback = (entry.ifa_flags & IFF_LOOPBACK) != 0;
    i.common.multicast = (entry.ifa_flags & IFF_MULTICAST) != 0;
    return i;
  };
  for (const ::ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address create no interface; an interface reached only through packet or
    // filtered entries is created but contributes no output element.
    if (entry->ifa_addr == nullptr) continue;
    interface_t& i = interface_of(*entry);
    const sa_family_t f = entry->ifa_addr->sa_family;
    if (f == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // The hardware address length is clamped to the size of sll_addr, so a larger sll_halen
      // cannot read past the array.
      const unsigned length = link->sll_halen < sizeof link->sll_addr ? link->sll_halen : sizeof link->sll_addr;
      i.common.mac = utils::mac2str(runtime::lstr_t(reinterpret_cast<const char*>(link->sll_addr), length));
      continue;
    }
    // Only IPv4 and IPv6 addresses are kept, and of those only the requested family when one is
    // given.
    if ((f != AF_INET && f != AF_INET6) || (family != 0 && f != family)) continue;
    ifaddr_t& element = i.addresses.emplace_back();
    element.addr.assign(entry->ifa_addr);
    if (f == AF_INET6) {
      // Every IPv6 address names its interface by index, global ones included.
      auto in6 = *reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      // A zero scope id is replaced by the interface index; if if_nametoindex fails it returns 0
      // and the id stays 0.
      if (in6.sin6_scope_id == 0) in6.sin6_scope_id = ::if_nametoindex(entry->ifa_name);
      element.addr.assign(reinterpret_cast<const sockaddr*>(&in6));
    }
    // The mask is rebuilt from its prefix length, so the stored netmask has port 0 and contiguous
    // bits.
    element.netmask = detail::make_mask(f, prefix_of(entry->ifa_netmask));
  }
  ifaddrs_t list;
  // Each address gets a copy of its interface's common fields, including the MAC found anywhere in
  // the system list, and then its own address and mask; the broadcast field is left as the copy
  // holds it.
  for (const interface_t& i : interfaces) {
    for (const ifaddr_t& a : i.addresses) {
      ifaddr_t& element = list.emplace_back(i.common);
      element.addr = a.addr;
      element.netmask = a.netmask;
    }
  }
  return list;
}

void ifaddrs_t::dump(unsigned code) const {
  // Code 0 turns the dump off.
  if (code == 0) return;
  runtime::logging::log(code, "Found %lu network address%s", static_cast<unsigned long>(size()),
                        size() == 1 ? "" : "es");
  for (const ifaddr_t& a : *this) {
    std::string scope;
    if (a.addr.family() == AF_INET6) {
      scope = runtime::d_format(" scopeid %u", reinterpret_cast<const sockaddr_in6*>(a.addr.get())->sin6_scope_id);
    }
    // A broadcast part is printed only when that address is set; the flags end in ", " so the MAC
    // follows them directly.
    const bool broadcast = a.broadcast.length() != 0;
    const std::string flags =
        std::string(a.up ? "UP, " : "") + (a.loopback ? "LOOPBACK, " : "") + (a.multicast ? "MULTICAST, " : "");
    runtime::logging::log(code, "  %s, %s%s, netmask %s%s%s, %s%s", a.name.c_str(), a.addr.as_string().c_str(),
                          scope.c_str(), a.netmask.as_string().c_str(), broadcast ? ", broadcast " : "",
                          broadcast ? a.broadcast.as_string().c_str() : "", flags.c_str(), a.mac.c_str());
  }
}

supported_families_t supported_families() {
  supported_families_t families;
  // Any address of a family counts, whether or not its interface is up.
  for (const ifaddr_t& a : getifaddrs(0)) {
    if (a.addr.family() == AF_INET) families.ipv4 = true;
    if (a.addr.family() == AF_INET6) families.ipv6 = true;
  }
  return families;
}

namespace detail::ip::detail {

void format_mac(std::string& mac, const asio::ip::address& address, const ifaddrs_t& list) {
  // Without a given list, a fresh one is fetched and held in a named variable so it lives through
  // the loop.
  const ifaddrs_t fresh = list.empty() ? getifaddrs(0) : ifaddrs_t();
  for (const ifaddr_t& a : list.empty() ? fresh : list) {
    const sockaddr* sa = a.addr.get();
    // IPv4 addresses match on the address value in host order. IPv6 addresses match on scope id
    // only, so the first IPv6 address on the same interface index wins. Without a match, mac is
    // left unchanged.
    const bool match =
        address.is_v4()
            ? a.addr.family() == AF_INET &&
                  ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) == address.to_v4().to_uint()
            : a.addr.family() == AF_INET6 &&
                  reinterpret_cast<const sockaddr_in6*>(sa)->sin6_scope_id == address.to_v6().scope_id();
    if (match) {
      mac = a.mac;
      return;
    }
  }
}

}  // namespace detail::ip::detail

void in6_addr_to_bignum(const in6_addr& address, runtime::big::number& out) {
  // Byte 0 is shifted up most, so the 16 bytes read as one big-endian number; ::1 becomes 1.
  out.assign(address.s6_addr[0]);
  for (int i = 1; i < 16; ++i) out.lshift(8).bor(runtime::big::number::from_word(address.s6_addr[i]));
}

void bignum_to_in6_addr(const runtime::big::number& number, in6_addr& out) {
  runtime::big::number rest(number);
  // The low byte goes to s6_addr[15] and the number moves right 8 bits each round, so only its low
  // 128 bits are written.
  for (int i = 15; i >= 0; --i) {
    out.s6_addr[i] = static_cast<unsigned char>(rest.word_value() & 0xFF);
    rest.rshift(8);
  }
}

bool ipv6_to_bignum(runtime::lstr_t text, runtime::big::number& out, int* scope) {
  // Empty text fails without touching out.
  if (text.length == 0) return false;
  // The text is copied to get the terminating zero that dinet6_aton needs.
  const std::string zero_terminated = text.to_string();
  in6_addr address;
  if (!dns::dinet6_aton(zero_terminated.c_str(), address, scope)) return false;
  in6_addr_to_bignum(address, out);
  return true;
}

}  // namespace network
