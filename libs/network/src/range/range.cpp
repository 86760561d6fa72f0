/*
 * Parses comma-separated text into ranges of IP addresses or of MAC addresses, then walks them,
 * counts them and tests whether an address is in them. Each comma piece becomes one entry: either
 * a list of items (resolved addresses, or one MAC) or a pair of bounds A-B that are also kept as
 * raw big-endian bytes. Pieces whose parse throws are logged and kept apart as bad entries.
 * range_state_t holds the entries and one cursor (entry, item index, current and last bytes), and
 * address_range and mac_range each supply only their parser and their conversion and counting
 * lambdas. After construction the cursor already sits on the first good entry; first() rewinds it,
 * next() advances it, and current() raises once done() is true.
 */
#include "network/range/range.h"

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <cstring>
#include <exception>
#include <list>
#include <vector>

#include "core/number.h"
#include "ip/mask.h"
#include "network/exceptions/kinds.h"
#include "network/ip/endpoint.h"
#include "network/setup/subsystems.h"
#include "runtime/exceptions/exception.h"
#include "runtime/text/dumps.h"

namespace network::utils {

namespace {

namespace ns = exceptions_namespace;
using runtime::lstr_t;

// A saturating ceiling: a total that would overflow, or a span that count_by_last_word cannot
// express, is reported as this maximum.
constexpr std::uint64_t k_all = ~std::uint64_t{0};

// A list_kind entry is walked by index over its items; a bounds_kind entry is walked by
// incrementing its `from` bytes until they equal `to`.
enum entry_kind : int { list_kind = 0, bounds_kind = 1 };

// One comma-separated piece. For a bounds entry, `items` holds the two end points as values, which
// in_range compares, while `from` and `to` hold the same points as bytes for the walk and the
// count.
template <class Item>
struct range_entry_t {
  int kind = list_kind;
  // The trimmed piece as written, kept for good_range, bad_range and error messages.
  std::string text;
  std::vector<Item> items;
  std::string from, to;  // bounds in network byte order
};

// The entries of a range and the position of its walk; what the IP and MAC ranges share.
template <class Item>
struct range_state_t {
  using entry_t = range_entry_t<Item>;
  // entries holds pieces that parsed to at least one item; bad_entries holds pieces whose parse
  // threw, kept so bad_range() can list them.
  std::list<entry_t> entries, bad_entries;
  // Equals entries.end() once the walk is over, which is what done() tests.
  typename std::list<entry_t>::const_iterator current_entry;
  // Index into the items of a list entry; a bounds entry ignores it.
  std::size_t current_item = 0;
  // For a bounds entry, current is the value being visited and last is its inclusive upper bound;
  // next() leaves the entry when the two compare equal.
  std::string current, last;

  // Cuts the text at commas and hands each trimmed, non-empty entry to `parse`; an entry that
  // raises is logged and set aside, one that yields nothing is dropped.
  template <class Parse>
  void build(const char* text, Parse&& parse) {
    std::vector<lstr_t> pieces;
    lstr_t(text).split(pieces, ',', false);
    for (const lstr_t& piece : pieces) {
      const lstr_t trimmed = piece.trim();
      // Empty pieces, such as those from "a,,b" or a trailing comma, are skipped and recorded
      // neither as good nor as bad.
      if (trimmed.length == 0) continue;
      entry_t entry;
      entry.text = trimmed.to_string();
      try {
        parse(entry);
        // A parse that neither throws nor yields an item drops the piece without recording it as
        // bad.
        if (!entry.items.empty()) entries.push_back(std::move(entry));
        continue;
      } catch (const std::exception& e) {
        exceptions::impl::log(0, runtime::logging::SS_NETWORK, "Unable to parse ip-range \"%s\" because of %s",
                              static_cast<const void*>(entry.text.c_str()), &e);
      } catch (...) {
        exceptions::impl::log(0, runtime::logging::SS_NETWORK, "Unable to parse ip-range \"%s\" because of %s",
                              static_cast<const void*>(entry.text.c_str()), nullptr);
      }
      // Reached only through a catch clause, because a good piece has already continued.
      bad_entries.push_back(std::move(entry));
    }
    // Positions the cursor so that a freshly built range can be walked without first calling
    // first().
    first();
  }

  // Copies the entry's byte bounds into the cursor, so the walk increments a private copy and the
  // entry stays intact for later walks and counts.
  void enter() {
    current_item = 0;
    if (current_entry == entries.end()) return;
    current = current_entry->from;
    last = current_entry->to;
  }
  void first() {
    current_entry = entries.begin();
    enter();
  }
  bool done() const { return current_entry == entries.end(); }

  // Calls `bounds` with the current bytes of a range A-B, or returns the current listed item.
  template <class Bounds>
  auto at(const char* name, Bounds&& bounds) const {
    if (done()) ns::BUG_exception::raise("invalid %s iterator (range at end)", name);
    if (current_entry->kind == bounds_kind) return bounds(current);
    if (current_entry->kind != list_kind) ns::BUG_exception::raise("unsupported range format");
    if (current_item >= current_entry->items.size())
      ns::BUG_exception::raise("invalid %s iterator (address at end)", name);
    return current_entry->items[current_item];
  }

  void next() {
    if (done()) return;
    if (current_entry->kind == list_kind) {
      // A list entry returns here while items remain; after its last item it falls through to the
      // next entry.
      if (++current_item < current_entry->items.size()) return;
    } else if (current_entry->kind == bounds_kind) {
      if (current != last) {
        // One up as a big-endian number: trailing 0xff bytes roll over to 0x00.
        for (std::size_t i = current.size(); i-- > 0;) {
          if (++reinterpret_cast<unsigned char&>(current[i]) != 0) break;
        }
        return;
      }
    } else {
      ns::BUG_exception::raise("unsupported range type");
    }
    // Reached when a list entry has run out of items or a bounds entry has just visited its last
    // value.
    ++current_entry;
    enter();
  }

  // List entries add their item count; bounds entries add whatever count_bounds returns for them.
  template <class Count>
  std::uint64_t count(Count&& count_bounds) const {
    std::uint64_t total = 0;
    for (const entry_t& entry : entries) {
      const std::uint64_t n = entry.kind == list_kind ? entry.items.size() : count_bounds(entry);
      // Saturating add: with total = 2^64 - 3 and n = 5, k_all - total is 2, which is less than 5,
      // so total becomes k_all instead of wrapping.
      total = n > k_all - total ? k_all : total + n;
    }
    return total;
  }

  // Joins the entries' source texts with ", " in parse order; an empty list gives an empty string.
  static std::string joined(const std::list<entry_t>& list) {
    std::string text;
    for (const entry_t& entry : list) {
      if (!text.empty()) text += ", ";
      text += entry.text;
    }
    return text;
  }
};

// Reads four bytes from `at` as a big-endian number; the caller must supply at least at + 4 bytes.
// Example: c0 a8 01 02 gives 0xC0A80102.
std::uint32_t big_endian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The last four bytes of `to` minus those of `from`, plus one, when everything before them is
// equal; otherwise 2^64 - 1.
std::uint64_t count_by_last_word(const std::string& from, const std::string& to) {
  const std::size_t head = from.size() - 4;
  if (from.compare(0, head, to, 0, head) != 0) return k_all;
  return std::uint64_t{big_endian32(to, head)} - big_endian32(from, head) + 1;
}

// Network-order bytes: 4 for IPv4, 16 for IPv6.
std::string bytes_of(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  const auto b = address.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

// An address literal, one pair of square brackets allowed; raises asio's error otherwise.
asio::ip::address literal(std::string text) {
  // Strips one outer pair of brackets so "[::1]" parses; make_address throws on any other invalid
  // text, and the parse paths let that exception propagate.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return asio::ip::make_address(text);
}

// The addresses of a name: a literal itself, else its IPv6 and then its IPv4 addresses.
std::vector<asio::ip::address> resolve(const std::string& name) {
  // Trying the text as a literal first means an address needs no name lookup.
  try {
    return {literal(name)};
  } catch (const std::exception&) {
  }
  std::vector<asio::ip::address> out;
  // IPv6 lookups run before IPv4, so any IPv6 results come first in the items; a failed lookup of
  // either family is ignored, and if both fail the result is empty.
  for (const ip_type_t type : {ip_v6_only, ip_v4_only}) {
    try {
      // Only the addresses of the returned endpoints are kept; their ports are discarded.
      for (const auto& e : detail::ip::detail::resolve<asio::ip::udp::endpoint>(name, std::uint16_t{2193}, type)) {
        out.push_back(e.address());
      }
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::string trimmed(const std::string& text) { return lstr_t(text).trim().to_string(); }

using ip_entry_t = range_entry_t<asio::ip::address>;

// Raises when b sorts before a in asio's address ordering; otherwise records both points as items
// for in_range and as bytes for the walk and the count.
void set_bounds(ip_entry_t& entry, const asio::ip::address& a, const asio::ip::address& b) {
  if (b < a) ns::parse_exception::raise("invalid order of addresses in ip-range \"%s\"", entry.text.c_str());
  entry.kind = bounds_kind;
  entry.items = {a, b};
  entry.from = bytes_of(a);
  entry.to = bytes_of(b);
}

// Chooses a form from the text: quoted means a name; ':' or '.' together with '-' means a name or
// A-B bounds; ':' or '.' together with '/' means a prefix or a mask; anything else is a name or a
// literal.
void parse_ip_entry(ip_entry_t& entry) {
  const std::string& text = entry.text;
  // Text holding neither ':' nor '.' is never split at '-' or '/' and goes straight to resolve.
  const bool addressy = text.find_first_of(":.") != std::string::npos;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    // The quotes force a name lookup, so a quoted name that holds '-' or '/' is never split.
    entry.items = resolve(trimmed(text.substr(1, text.size() - 2)));
  } else if (addressy && text.find('-') != std::string::npos) {
    // A host name may hold "-" and ".": the whole entry is tried as a name first.
    entry.items = resolve(text);
    if (!entry.items.empty()) return;
    const std::size_t dash = text.find('-');
    const asio::ip::address a = literal(trimmed(text.substr(0, dash))), b = literal(trimmed(text.substr(dash + 1)));
    // Bounds from two different families are rejected before the order check in set_bounds.
    if (a.is_v4() != b.is_v4()) ns::parse_exception::raise("address family mismatch for ip-range \"%s\"", text.c_str());
    set_bounds(entry, a, b);
    return;
  } else if (addressy && text.find('/') != std::string::npos) {
    const std::size_t slash = text.find('/');
    const asio::ip::address a = literal(trimmed(text.substr(0, slash)));
    const std::string mask = trimmed(text.substr(slash + 1));
    std::uint64_t prefix = 0;
    bool too_big = false;
    try {
      prefix = detail::bounded_number(mask, 10, ~std::uint64_t{0}, too_big);
    } catch (const ns::number_format_exception::shell&) {
      const std::string bytes = bytes_of(literal(mask));
      prefix = detail::prefix_length(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<unsigned>(bytes.size()));
    }
    const std::string address = bytes_of(a);
    // The prefix may be at most 32 for IPv4 and at most 128 for IPv6.
    if (too_big || prefix > address.size() * 8)
      ns::parse_exception::raise("invalid mask in ip-range \"%s\"", text.c_str());
    std::string from = address, to = address;
    for (std::size_t i = 0; i < address.size(); ++i) {
      const unsigned keep = prefix >= 8 ? 8 : static_cast<unsigned>(prefix);
      const auto high = static_cast<unsigned char>(0xFF00u >> keep);
      from[i] = static_cast<char>(address[i] & high);
      to[i] = static_cast<char>((address[i] & high) | ~high);
      prefix -= keep;
    }
    // Rebuilds an address from 4 bytes as IPv4, or from any other length as 16 IPv6 bytes.
    const auto as_address = [&](const std::string& bytes) {
      if (bytes.size() == 4) return asio::ip::address(asio::ip::address_v4(big_endian32(bytes, 0)));
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), bytes.data(), b.size());
      return asio::ip::address(asio::ip::address_v6(b));
    };
    // Because `from` only clears bits and `to` only sets them, from never sorts after to.
    set_bounds(entry, as_address(from), as_address(to));
    return;
  } else {
    entry.items = resolve(text);
  }
  // Only the quoted form and the plain form reach this check; for them an empty lookup result is
  // an error.
  if (entry.items.empty()) ns::parse_exception::raise("unable to resolve \"%s\"", text.c_str());
}

using mac_entry_t = range_entry_t<std::string>;

// Without a dash, the piece becomes one MAC as a list item. With a dash, the two halves become
// byte-string bounds, ordered by memcmp, which is a big-endian comparison.
void parse_mac_entry(mac_entry_t& entry) {
  const std::size_t dash = entry.text.find('-');
  if (dash == std::string::npos) {
    entry.items = {str2mac(entry.text)};
    return;
  }
  const std::string a = str2mac(trimmed(entry.text.substr(0, dash))), b = str2mac(trimmed(entry.text.substr(dash + 1)));
  // Equal lengths are needed both for the memcmp and for the byte-by-byte increment in next().
  if (a.size() != b.size()) ns::parse_exception::raise("mac address bounds size is different");
  if (std::memcmp(b.data(), a.data(), a.size()) < 0)
    ns::parse_exception::raise("mac address left bound greater than right bound");
  entry.kind = bounds_kind;
  entry.items = {a, b};
  entry.from = a;
  entry.to = b;
}

}  // namespace

// These types add no members; they give the shared range state a name to sit behind each class's
// impl_.
struct address_range::impl_t : range_state_t<asio::ip::address> {};
struct mac_range::impl_t : range_state_t<std::string> {};

// A piece that fails to parse does not make the constructor throw; it is logged and later listed
// by bad_range().
address_range::address_range(const char* text) : impl_(std::make_shared<impl_t>()) {
  impl_->build(text, parse_ip_entry);
}

void address_range::first() { impl_->first(); }
bool address_range::done() const { return impl_->done(); }
void address_range::next() { impl_->next(); }

asio::ip::address address_range::current() const {
  // Bound bytes of 4 become IPv4 and of 16 become IPv6; list entries return their resolved
  // addresses.
  return impl_->at("address_range", [](const std::string& bytes) {
    if (bytes.size() == 4) return asio::ip::address(asio::ip::address_v4(big_endian32(bytes, 0)));
    if (bytes.size() != 16) ns::BUG_exception::raise("unsupported address family");
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes.data(), b.size());
    return asio::ip::address(asio::ip::address_v6(b));
  });
}

std::uint64_t address_range::count() const {
  return impl_->count([](const ip_entry_t& entry) -> std::uint64_t {
    if (entry.kind != bounds_kind) ns::BUG_exception::raise("unsupported address range format");
    if (entry.from.size() != entry.to.size() || (entry.from.size() != 4 && entry.from.size() != 16)) {
      ns::BUG_exception::raise("unsupported address family");
    }
    return count_by_last_word(entry.from, entry.to);
  });
}

// Bounds are tested inclusively with asio's ordering and list items by equality; the first match
// returns, and bad entries never match.
bool address_range::in_range(const asio::ip::address& address) const {
  for (const ip_entry_t& entry : impl_->entries) {
    if (entry.kind == bounds_kind) {
      if (!(address < entry.items[0]) && !(entry.items[1] < address)) return true;
    } else if (entry.kind == list_kind) {
      for (const auto& item : entry.items) {
        if (item == address) return true;
      }
    } else {
      ns::BUG_exception::raise("unsupported address range format");
    }
  }
  return false;
}

// Accepts only a literal, with no name lookup; invalid text throws from make_address.
bool address_range::in_range(const char* address) const { return in_range(literal(address)); }

std::string address_range::good_range() const { return impl_t::joined(impl_->entries); }
std::string address_range::bad_range() const { return impl_t::joined(impl_->bad_entries); }

mac_range::mac_range(const char* text) : impl_(std::make_shared<impl_t>()) { impl_->build(text, parse_mac_entry); }

void mac_range::first() { impl_->first(); }
bool mac_range::done() const { return impl_->done(); }
void mac_range::next() { impl_->next(); }

std::string mac_range::current() const {
  // For a bounds entry, the current bytes are formatted by mac2str.
  return impl_->at("mac_range", [](const std::string& bytes) { return mac2str(bytes); });
}

std::uint64_t mac_range::count() const {
  return impl_->count([](const mac_entry_t& entry) -> std::uint64_t {
    if (entry.kind != bounds_kind) ns::BUG_exception::raise("unsupported mac range format");
    if (entry.from.size() < 6 || entry.from.size() != entry.to.size())
      ns::BUG_exception::raise("unsupported mac format");
    // Example: 00:00:00:00:00:01-00:00:00:00:00:ff has equal first two bytes, so the count is 0xff
    // - 1 + 1 = 255.
    return count_by_last_word(entry.from, entry.to);
  });
}

std::string mac_range::good_range() const { return impl_t::joined(impl_->entries); }
std::string mac_range::bad_range() const { return impl_t::joined(impl_->bad_entries); }

// Each ':' closes one byte, and hex digits accumulate with at most two per group. Example:
// "0a:1:ff" gives 0x0a 0x01 0xff; an empty group gives a zero byte, and the byte count is the
// group count, with no fixed length enforced.
std::string str2mac(lstr_t text) {
  std::string bytes;
  unsigned value = 0, digits = 0;
  for (std::uint32_t i = 0; i < text.length; ++i) {
    const char c = text.data[i];
    if (c == ':') {
      bytes.push_back(static_cast<char>(value));
      value = digits = 0;
      continue;
    }
    const int digit = from_hex_dig(static_cast<unsigned char>(c));
    if (digit < 0 || ++digits > 2) {
      ns::parse_exception::raise("invalid mac-address \"%.*s\"", static_cast<int>(text.length), text.data);
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  // Appends the last group, which no ':' follows.
  bytes.push_back(static_cast<char>(value));
  return bytes;
}

// Writes each byte as a one-byte hex dump, separated by ':'.
std::string mac2str(lstr_t bytes) {
  std::string text;
  for (std::uint32_t i = 0; i < bytes.length; ++i) {
    if (i != 0) text += ':';
    text += hex_dump_just_mem(bytes.data + i, 1, false);
  }
  return text;
}

}  // namespace network::utils
