/*
 * Implements lstr_t, a view of bytes compared and searched by its length alone. It offers ordered
 * and case-insensitive comparison, searching, trimming by narrowing the view, conversion to
 * std::string and hashing. Number parsing is handed to the number conversion code. The upper_ and
 * lower_ tables hold the byte case maps: their ASCII half is fixed at compile time, and
 * build_case_tables later fills bytes 0x80–0xFF from the unicode layer, so until then those bytes
 * map to themselves.
 */
#include "runtime/text/lstr.h"

#include <cstring>
#include <string_view>
#include <typeinfo>

#include "runtime/text/number.h"
#include "text/lstr_internal.h"
#include "text/number_internal.h"
#include "unicode/unicode.h"

namespace runtime {

// Constant-initialised, so that they hold their ASCII content before any code of the process
// runs; build_case_tables() later refills the high half.
constinit lstr_t::case_table lstr_t::upper_ = [] {
  case_table t{};
  // Example: 'q' (0x71) maps to 'Q' (0x51), and every byte outside a–z maps to itself.
  for (unsigned i = 0; i < 256; ++i) t.map[i] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 'a' + 'A' : i);
  return t;
}();

constinit lstr_t::case_table lstr_t::lower_ = [] {
  case_table t{};
  for (unsigned i = 0; i < 256; ++i) t.map[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
  return t;
}();

namespace consts {
// The six whitespace bytes trim() removes from both ends.
constinit const lstr_t lstr_WS(" \t\r\n\f\v", 6);
constinit const lstr_t lstr_true("true", 4);
constinit const lstr_t lstr_false("false", 5);
constinit const lstr_t lstr_empty_md5_hash("d41d8cd98f00b204e9800998ecf8427e", 32);
}  // namespace consts

namespace path {
constinit const lstr_t lstr_onedot(".", 1);
constinit const lstr_t lstr_dotdot("..", 2);
}  // namespace path

namespace {

using text_detail::ic_same;
using text_detail::k_not_found;

std::string_view sv(const lstr_t& s) noexcept {
  // Zero length yields an empty view without reading data.
  return s.length != 0 ? std::string_view(s.data, s.length) : std::string_view();
}

unsigned char up(char c) noexcept { return static_cast<unsigned char>(lstr_t::uc(c)); }

// Normalises memcmp's result to -1, 0 or 1.
int sign_of(int v) noexcept { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

int lstr_t::cmp(const lstr_t& other) const noexcept {
  const uint32_t n = length < other.length ? length : other.length;
  if (n != 0) {
    // memcmp orders by unsigned byte; with an equal common prefix the shorter string sorts first,
    // so "ab" < "abc".
    const int r = std::memcmp(data, other.data, n);
    if (r != 0) return sign_of(r);
  }
  return length < other.length ? -1 : (length > other.length ? 1 : 0);
}

int lstr_t::ic_cmp(const lstr_t& other) const noexcept {
  const uint32_t n = length < other.length ? length : other.length;
  for (uint32_t i = 0; i < n; ++i) {
    // Bytes are compared after case folding: "a" against "B" gives -1 here, while cmp gives 1
    // since 0x61 > 0x42.
    const unsigned char a = up(data[i]);
    const unsigned char b = up(other.data[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return length < other.length ? -1 : (length > other.length ? 1 : 0);
}

bool lstr_t::eq(const lstr_t& other) const noexcept {
  // Zero length is equal without memcmp, so a null data pointer never reaches it.
  return length == other.length && (length == 0 || std::memcmp(data, other.data, length) == 0);
}

bool lstr_t::ic_eq(const lstr_t& other) const noexcept {
  return length == other.length && ic_same(data, other.data, length);
}

bool lstr_t::lt(const lstr_t& other) const noexcept { return cmp(other) < 0; }

bool lstr_t::ic_lt(const lstr_t& other) const noexcept { return ic_cmp(other) < 0; }

bool lstr_t::starts(const lstr_t& prefix) const noexcept {
  return prefix.length <= length && (prefix.length == 0 || std::memcmp(data, prefix.data, prefix.length) == 0);
}

bool lstr_t::starts_ic(const lstr_t& prefix) const noexcept {
  return prefix.length <= length && ic_same(data, prefix.data, prefix.length);
}

bool lstr_t::ends(const lstr_t& suffix) const noexcept {
  return suffix.length <= length &&
         (suffix.length == 0 || std::memcmp(data + (length - suffix.length), suffix.data, suffix.length) == 0);
}

bool lstr_t::ends_ic(const lstr_t& suffix) const noexcept {
  return suffix.length <= length && ic_same(data + (length - suffix.length), suffix.data, suffix.length);
}

// An empty needle counts as contained, although find_word reports it as not found.
bool lstr_t::contain(const lstr_t& what) const noexcept { return what.length == 0 || find_word(what) != k_not_found; }

bool lstr_t::contain_ic(const lstr_t& what) const noexcept {
  return what.length == 0 || find_word_ic(what) != k_not_found;
}

bool lstr_t::contain(char c) const noexcept { return find(c) != k_not_found; }

bool lstr_t::contain_one(lstr_t set) const noexcept {
  // An empty set matches nothing.
  if (set.length == 0) return false;
  const text_detail::byte_set bytes(set);
  for (uint32_t i = 0; i < length; ++i)
    if (bytes.has(data[i])) return true;
  return false;
}

bool lstr_t::is_number(bool no_sign) const noexcept {
  uint32_t i = 0;
  if (length != 0 && !no_sign && (data[0] == '+' || data[0] == '-')) i = 1;
  // Nothing left after the optional sign is not a number: "", "+" and "-" give false, and no_sign
  // makes "+1" false too.
  if (i == length) return false;
  for (; i < length; ++i)
    if (data[i] < '0' || data[i] > '9') return false;
  return true;
}

int lstr_t::strcasecmp(const char* a, const char* b) noexcept {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  // Null pointers act as empty strings. x == y with x == 0 means both strings ended. "abc" against
  // "ABD" gives -1, since 'C' < 'D'.
  for (;; ++a, ++b) {
    const unsigned char x = up(*a);
    const unsigned char y = up(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

int lstr_t::strncasecmp(const char* a, const char* b, unsigned n) noexcept {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  // Compares at most n characters; n = 0 gives 0.
  for (; n != 0; --n, ++a, ++b) {
    const unsigned char x = up(*a);
    const unsigned char y = up(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

uint32_t lstr_t::find(char c) const noexcept {
  if (length == 0) return k_not_found;
  const void* p = std::memchr(data, c, length);
  return p != nullptr ? static_cast<uint32_t>(static_cast<const char*>(p) - data) : k_not_found;
}

uint32_t lstr_t::r_find(char c) const noexcept {
  // Scans from the end, so the last occurrence is found.
  for (uint32_t i = length; i != 0; --i)
    if (data[i - 1] == c) return i - 1;
  return k_not_found;
}

uint32_t lstr_t::find_word(const lstr_t& what) const noexcept {
  // An empty needle, or one longer than this, is not searched for.
  if (what.length == 0 || what.length > length) return k_not_found;
  const std::size_t p = sv(*this).find(sv(what));
  return p != std::string_view::npos ? static_cast<uint32_t>(p) : k_not_found;
}

uint32_t lstr_t::find_word_ic(const lstr_t& what) const noexcept {
  if (what.length == 0 || what.length > length) return k_not_found;
  // Tries every start in turn, so the first case-insensitive match is returned.
  for (uint32_t i = 0; i + what.length <= length; ++i)
    if (ic_same(data + i, what.data, what.length)) return i;
  return k_not_found;
}

void lstr_t::drop(lstr_t& view, char c) noexcept {
  uint32_t i = 0;
  while (i < view.length && view.data[i] == c) ++i;
  // Only the view moves; the bytes are neither changed nor owned.
  view.data += i;
  view.length -= i;
}

void lstr_t::drop(lstr_t& view, const lstr_t& set) noexcept {
  // An empty set drops nothing.
  if (set.length == 0) return;
  const text_detail::byte_set bytes(set);
  uint32_t i = 0;
  while (i < view.length && bytes.has(view.data[i])) ++i;
  view.data += i;
  view.length -= i;
}

void lstr_t::r_drop(lstr_t& view, char c) noexcept {
  while (view.length != 0 && view.data[view.length - 1] == c) --view.length;
}

void lstr_t::r_drop(lstr_t& view, const lstr_t& set) noexcept {
  if (set.length == 0) return;
  const text_detail::byte_set bytes(set);
  while (view.length != 0 && bytes.has(view.data[view.length - 1])) --view.length;
}

lstr_t lstr_t::trim() const noexcept {
  // The result views the same bytes as this; an all-whitespace string gives a zero-length view.
  lstr_t r = *this;
  drop(r, consts::lstr_WS);
  r_drop(r, consts::lstr_WS);
  return r;
}

std::string lstr_t::to_string() const { return length != 0 ? std::string(data, length) : std::string(); }

std::string lstr_t::to_lower_string() const {
  std::string s = to_string();
  for (char& c : s) c = lc(c);
  return s;
}

std::string lstr_t::to_upper_string() const {
  std::string s = to_string();
  for (char& c : s) c = uc(c);
  return s;
}

uint32_t lstr_t::calc_hash32() const noexcept {
  uint32_t h = 0;
  // Wraps modulo 2^32: "ab" gives 97 * 31 + 98 = 3105.
  for (uint32_t i = 0; i < length; ++i) h = h * 31 + static_cast<unsigned char>(data[i]);
  return h;
}

uint64_t lstr_t::calc_hash64() const noexcept {
  // The same base-31 scheme from a non-zero start, so the empty string hashes to that start.
  uint64_t h = 0x0003FFFFFFFFFFE5ULL;
  for (uint32_t i = 0; i < length; ++i) h = h * 31 + static_cast<unsigned char>(data[i]);
  return h;
}

int lstr_t::toi(unsigned base) const {
  // Parsed as long long with int named as the target type, then narrowed.
  return static_cast<int>(number::conversion::strong::cvt<long long>(*this, base, typeid(int)));
}

long long lstr_t::to64(unsigned base) const {
  return number::conversion::strong::cvt<long long>(*this, base, typeid(long long));
}

unsigned long lstr_t::toul(unsigned base) const {
  // The low 32 bits, whatever the width of unsigned long.
  const unsigned long long v = number::conversion::strong::cvt<unsigned long long>(*this, base, typeid(unsigned long));
  return static_cast<unsigned long>(static_cast<uint32_t>(v));
}

unsigned long long lstr_t::tou64(unsigned base) const {
  return number::conversion::strong::cvt<unsigned long long>(*this, base, typeid(unsigned long long));
}

double lstr_t::tod() const {
  // Parsed in long double with double named as the target type, then narrowed.
  return static_cast<double>(number::detail::weak_floating<long double>(*this, typeid(double)));
}

namespace {

// The case form of a letter is a letter. A one-byte result that is an ASCII non-letter is the
// code page's stand-in ('?') for a character it lacks (the upper case of y diaeresis in
// Latin-1), and the byte then keeps its own value.
bool usable_case_form(const std::string& form) noexcept {
  // A form of zero or several bytes cannot sit in a one-byte table.
  if (form.size() != 1) return false;
  const auto r = static_cast<unsigned char>(form[0]);
  // r | 0x20 folds ASCII upper case to lower: 'Q' (0x51) becomes 'q' (0x71). No other ASCII byte
  // lands in a–z this way.
  return r >= 0x80 || ((r | 0x20) >= 'a' && (r | 0x20) <= 'z');
}

}  // namespace

void lstr_t::build_case_tables() {
  std::string one(1, '\0');
  const unicode::strptr ptr(one);
  // Only 0x80–0xFF are rebuilt, so the ASCII half stays as constant-initialised. Each round
  // rewrites one[0] and converts through ptr, which was made from one before the loop.
  for (unsigned b = 0x80; b <= 0xFF; ++b) {
    one[0] = static_cast<char>(b);
    const std::string u = unicode::upper_string(ptr);
    // A rejected form leaves the byte mapping to itself.
    if (usable_case_form(u)) upper_.map[b] = static_cast<unsigned char>(u[0]);
    const std::string l = unicode::lower_string(ptr);
    if (usable_case_form(l)) lower_.map[b] = static_cast<unsigned char>(l[0]);
  }
}

}  // namespace runtime

namespace nonunicode {
// Forwards to unicode::str_cmp_ic.
int str_cmp_ic(const wchar_t* a, const wchar_t* b) { return unicode::str_cmp_ic(a, b); }
}  // namespace nonunicode
