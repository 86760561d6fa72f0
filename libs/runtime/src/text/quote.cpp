/*
 * Encodes bytes into a percent-escaped form made only of printable ASCII other than space, and
 * decodes it back. It also has narrower helpers that escape only space and '%', and a decoder for
 * '='-escaped hex. quote_string reads one 256-entry table from make_table, with two-byte shortcuts
 * for CRLF and ", ". It counts each call in the quote::stat::quote counters, and dequote_string
 * does the same in quote::stat::dequote. An empty input is written as "%Z", so an encoded value is
 * never empty.
 */
#include "runtime/text/quote.h"

#include "runtime/exceptions/kinds.h"
#include "runtime/text/dumps.h"
#include "text/operation_stat.h"

#include <cstring>

namespace runtime {

namespace quote::stat {
namespace quote {
// These counters hold calls, total input bytes and CPU time, updated through
// operation_stat::scope.
atomic::value64u_t calls, size, time;
}
namespace dequote {
atomic::value64u_t calls, size, time;
}
}  // namespace quote::stat

namespace quotes {

namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";

// Each entry holds its output length and up to three bytes: space becomes "%S", '%' becomes "%P",
// other printable ASCII stays itself, and every other byte becomes '%' plus two upper-case hex
// digits, such as "%0A" for a newline.
constexpr std::array<qs_entry, 256> make_table() {
  std::array<qs_entry, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    qs_entry& e = table[b];
    if (b == ' ') {
      e = {2, {'%', 'S', 0}};
    } else if (b == '%') {
      e = {2, {'%', 'P', 0}};
    } else if (b > ' ' && b < 0x7F) {
      e = {1, {static_cast<char>(b), 0, 0}};
    } else {
      e = {3, {'%', upper_hex[b >> 4], upper_hex[b & 0x0F]}};
    }
  }
  return table;
}

}  // namespace

const std::array<qs_entry, 256> qs_tab = make_table();
const char qs_pz[4] = {'%', 'Z', 0, 0};
const char qs_pl[4] = {'%', 'L', 0, 0};
const char qs_pm[4] = {'%', 'M', 0, 0};

}  // namespace quotes

namespace {

// The bytes of a two-character escape ("%P" and friends), or null.
const char* pair_escape(char letter, unsigned& length) {
  // None of these letters is a hex digit, so dequote_string can try them before reading hex. N, R
  // and T are decoded even though quote_string writes those bytes in hex.
  length = 1;
  switch (letter) {
    case 'P': return "%";
    case 'S': return " ";
    case 'N': return "\n";
    case 'R': return "\r";
    case 'T': return "\t";
    case 'L': length = 2; return "\r\n";
    case 'M': length = 2; return ", ";
    default: return nullptr;
  }
}

}  // namespace

unsigned quote_string(const char* data, unsigned length, char* out) {
  namespace counters = quote::stat::quote;
  operation_stat::scope scope(counters::calls, counters::size, counters::time, length);
  if (length == 0) {
    std::memcpy(out, quotes::qs_pz, 2);
    return 2;
  }
  char* const start = out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* const end = p + length;
  while (p < end) {
    // The pairs are checked first, so "\r\n" becomes "%L" rather than "%0D%0A". For example, "a
    // b\r\n" encodes to "a%S%L".
    if (end - p >= 2) {
      if (p[0] == '\r' && p[1] == '\n') {
        std::memcpy(out, quotes::qs_pl, 2);
        out += 2;
        p += 2;
        continue;
      }
      if (p[0] == ',' && p[1] == ' ') {
        std::memcpy(out, quotes::qs_pm, 2);
        out += 2;
        p += 2;
        continue;
      }
    }
    const quotes::qs_entry& e = quotes::qs_tab[*p++];
    // A whole slot is copied and only `length` bytes kept: the output never passes 3 bytes
    // per input byte consumed, so this stays inside the caller's 3 * length.
    std::memcpy(out, e.text, 3);
    out += e.length;
  }
  return static_cast<unsigned>(out - start);
}

void quote_string(const char* data, unsigned length, std::string& out) {
  const std::size_t old = out.size();
  // The string is first sized for the worst case of 3 bytes per input byte, then cut to what was
  // written; "a b" reserves 9 and keeps the 4 bytes of "a%Sb".
  out.resize(old + (length == 0 ? 2 : 3 * static_cast<std::size_t>(length)));
  const unsigned written = quote_string(data, length, out.data() + old);
  out.resize(old + written);
}

void dequote_string(lstr_t text, std::string& out) {
  namespace counters = quote::stat::dequote;
  operation_stat::scope scope(counters::calls, counters::size, counters::time, text.length);
  out.clear();
  // out is cleared first, so its previous contents are lost; both "" and "%Z" decode to empty.
  if (text.length == 0 || (text.length == 2 && text.data[0] == '%' && text.data[1] == 'Z')) return;
  out.reserve(text.length);
  const unsigned n = text.length;
  const char* const s = text.data;
  for (unsigned i = 0; i < n;) {
    if (s[i] != '%') {
      // A run of plain bytes is copied in one append, up to the next '%'.
      const char* next = static_cast<const char*>(std::memchr(s + i, '%', n - i));
      const unsigned stop = next != nullptr ? static_cast<unsigned>(next - s) : n;
      out.append(s + i, stop - i);
      i = stop;
      continue;
    }
    const unsigned left = n - i - 1;  // bytes after the percent sign
    // There are three errors: a '%' as the last byte, a single byte after '%' that is not a pair
    // letter, and two bytes that are not both hex. The reported position i + 3 is the 1-based
    // position of the second hex digit.
    if (left == 0)
      exceptions_namespace::quoted_format_exception::raise("single %% at end: \"%.*s\"", static_cast<int>(n), s);
    unsigned pair_length = 0;
    if (const char* bytes = pair_escape(s[i + 1], pair_length)) {
      out.append(bytes, pair_length);
      i += 2;
      continue;
    }
    if (left == 1)
      exceptions_namespace::quoted_format_exception::raise("single char after %%: \"%.*s\"", static_cast<int>(n), s);
    const int high = from_hex_dig(static_cast<unsigned char>(s[i + 1]));
    const int low = from_hex_dig(static_cast<unsigned char>(s[i + 2]));
    if (high < 0 || low < 0)
      exceptions_namespace::quoted_format_exception::raise("invalid quoted string \"%.*s\" at %lu", static_cast<int>(n),
                                                           s, static_cast<unsigned long>(i) + 3);
    // For example, "%41" gives 'A'.
    out.push_back(static_cast<char>(high << 4 | low));
    i += 3;
  }
}

// Only space and '%' are escaped: "50% off" becomes "50%P%Soff".
std::string quote_spaces(lstr_t text) {
  if (text.length == 0) return std::string(quotes::qs_pz, 2);
  std::string out;
  out.reserve(text.length);
  for (unsigned i = 0; i < text.length; ++i) {
    const char c = text.data[i];
    if (c == ' ') {
      out += "%S";
    } else if (c == '%') {
      out += "%P";
    } else {
      out += c;
    }
  }
  return out;
}

std::string dequote_spaces(lstr_t text) {
  std::string out;
  // Only "%S" and "%P" are undone; any other '%' sequence passes through unchanged.
  if (text.length == 0 || (text.length == 2 && text.data[0] == '%' && text.data[1] == 'Z')) return out;
  out.reserve(text.length);
  for (unsigned i = 0; i < text.length; ++i) {
    const char c = text.data[i];
    if (c == '%' && i + 1 < text.length && (text.data[i + 1] == 'S' || text.data[i + 1] == 'P')) {
      out += text.data[++i] == 'S' ? ' ' : '%';
    } else {
      out += c;
    }
  }
  return out;
}

// '=' followed by two hex digits gives one byte, so "a=3Db" decodes to "a=b". A '=' before a
// non-hex byte is kept, and a '=' as the last byte adds nothing.
std::string d_decode_qp(lstr_t text) {
  std::string out;
  out.reserve(text.length);
  enum { normal, after_equals, after_digit } state = normal;
  int digit = 0;
  for (unsigned i = 0; i < text.length; ++i) {
    const char c = text.data[i];
    const int value = from_hex_dig(static_cast<unsigned char>(c));
    if (state == after_equals) {
      if (value >= 0) {
        digit = value;
        state = after_digit;
        continue;
      }
      out += '=';
    } else if (state == after_digit) {
      if (value >= 0) {
        out += static_cast<char>(digit << 4 | value);
        state = normal;
        continue;
      }
      out += static_cast<char>(digit);
    }
    // The normal state, also for the byte that ended an escape.
    if (c == '=') {
      state = after_equals;
    } else {
      out += c;
      state = normal;
    }
  }
  if (state == after_digit) out += static_cast<char>(digit);
  return out;
}

}  // namespace runtime
