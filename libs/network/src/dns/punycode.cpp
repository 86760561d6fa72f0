/*
 * Converts domain names between UTF-8 and their ACE form one label at a time. to_punycode and
 * from_punycode split the name on dots through convert_labels and give each label to a converter.
 * The converter either copies the label or runs the bootstring coder: encode_label, or
 * decode_label for labels that start with "xn--". Both coders share the bias functions threshold
 * and adapt and the digit mapping. Through fail they raise a DNS exception on bad input, on 32-bit
 * overflow, or when a label's output would pass 63 bytes.
 */
#include "network/dns/punycode.h"

#include <cstdint>
#include <vector>

#include "network/exceptions/kinds.h"
#include "unicode/unicode.h"

namespace {

using runtime::lstr_t;

// Bootstring parameters: the encoder and the decoder must use the same ones, or their digits will
// not match.
constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
constexpr std::uint32_t initial_bias = 72, initial_n = 128;
constexpr std::uint32_t maxint = 0xFFFFFFFFu;
// The longest DNS label in bytes; both coders enforce it on their output.
constexpr std::size_t max_output = 63;
const lstr_t ace_prefix("xn--");

[[noreturn]] void fail(const char* message) { exceptions_namespace::dns_exception::raise("%s", message); }

// Scales delta down, by damp on the first adaptation and by half after that, then adds delta /
// points. It then divides by 35 until delta is at most 35 * 26 / 2 = 455, adding 36 to k per step.
// The result is the bias for the next code point's digits.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / damp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((base - tmin) * tmax) / 2) {
    delta /= base - tmin;
    k += base;
  }
  return k + (base - tmin + 1) * delta / (delta + skew);
}

// Clamps k - bias into [tmin, tmax]: with bias 20, k 36 gives 16; with bias 72, k 36 gives 1 and k
// 108 gives 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  return k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
}

// Digits 0 to 25 become 'a' to 'z', and digits 26 to 35 become '0' to '9'.
char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Inverse of encode_digit that accepts either case; any other character returns base, which the
// callers treat as invalid.
std::uint32_t decode_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  return base;
}

// True when no byte has its high bit set, so the label needs no encoding.
bool is_ascii(const lstr_t& label) {
  for (std::uint32_t i = 0; i < label.length; ++i) {
    if (static_cast<unsigned char>(label.data[i]) >= 0x80) return false;
  }
  return true;
}

// The code points of a UTF-8 label: continuation bytes give their low six bits unchecked; a
// sequence cut short by the end of the label, or a value beyond U+10FFFF, is refused.
std::vector<std::uint32_t> code_points(const std::string& label) {
  std::vector<std::uint32_t> points;
  std::size_t i = 0;
  while (i < label.size()) {
    const auto lead = static_cast<unsigned char>(label[i]);
    // The lead byte alone fixes the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four. For example, 0xC3 0xA9 gives (0x03 << 6) | 0x29 = U+00E9.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::uint32_t lead_bits = length == 1   ? lead
                                    : length == 2 ? lead & 0x1F
                                    : length == 3 ? lead & 0x0F
                                                  : lead & 0x07;
    std::uint32_t point = lead_bits;
    const bool cut = i + length > label.size();
    for (std::size_t j = 1; j < length && !cut; ++j)
      point = (point << 6) | (static_cast<unsigned char>(label[i + j]) & 0x3F);
    i += length;
    // The error names the offset just past the faulty sequence, or the label length when the
    // sequence was cut.
    if (cut || point > 0x10FFFF) {
      exceptions_namespace::dns_exception::raise(
          "Unable to convert `%.*s` to punycode because of met illegal char near %lu symbol",
          static_cast<int>(label.size()), label.data(), static_cast<unsigned long>(cut ? label.size() : i));
    }
    points.push_back(point);
  }
  return points;
}

// Lowercases the label and writes its ASCII code points in order, followed by '-' when there are
// any. Each other code point is then encoded in ascending order as a variable-length delta. For
// "bücher": basic part "bcher", delta (0xFC - 0x80) * 6 + 1 = 745 for ü at position 1, digits k,
// v, a, giving "xn--bcher-kva".
void encode_label(const lstr_t& label, std::string& out) {
  const std::string lower = unicode::lower_string(unicode::strptr(label.data, label.length));
  const std::vector<std::uint32_t> input = code_points(lower);
  std::string encoded;
  for (std::uint32_t c : input) {
    if (c < 0x80) encoded.push_back(static_cast<char>(c));
  }
  const auto basic = static_cast<std::uint32_t>(encoded.size());
  // Room must remain for the '-' within the 63 bytes.
  if (basic > max_output - 1) fail("Unable convert to punycode, because of output becomes too long");
  if (basic > 0) encoded.push_back('-');
  std::uint32_t n = initial_n, delta = 0, bias = initial_bias, handled = basic;
  while (handled < input.size()) {
    // m becomes the smallest code point at or above n; every code point below n is already
    // encoded.
    std::uint32_t m = maxint;
    for (std::uint32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Rejects the step when delta + (m - n) * (handled + 1) would pass 32 bits, before anything is
    // added.
    if (m - n > (maxint - delta) / (handled + 1)) fail("Unable convert to punycode, because of delta overwlow");
    delta += (m - n) * (handled + 1);
    n = m;
    for (std::uint32_t c : input) {
      // Each already handled code point met before this position adds one to delta; a wrap to zero
      // means overflow.
      if (c < n && ++delta == 0) fail("Unable convert to punycode, because of delta overwlow");
      if (c != n) continue;
      // Writes q as digits in a base that varies per position: each digit at or above t carries
      // on, and the first digit below t ends the number.
      std::uint32_t q = delta;
      for (std::uint32_t k = base;; k += base) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        if (encoded.size() >= max_output) fail("Unable convert to punycode, because of output becomes too long");
        encoded.push_back(encode_digit(t + (q - t) % (base - t)));
        q = (q - t) / (base - t);
      }
      if (encoded.size() >= max_output) fail("Unable convert to punycode, because of output becomes too long");
      encoded.push_back(encode_digit(q));
      // The bias adapts after every code point, using damp only for the first one after the basic
      // part.
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  out += ace_prefix.to_string();
  out += encoded;
}

std::size_t utf8_length(std::uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Mirrors encode_label. It copies the ASCII part before the last '-', then reads each
// variable-length integer into i. i / (count + 1) advances n, and i % (count + 1) is the insert
// position. For "xn--bcher-kva", the digits k, v, a read as 10 + 21 * 35 + 0 = 745, so n = 128 +
// 745 / 6 = 0xFC and ü goes in at 745 % 6 = 1.
void decode_label(const lstr_t& whole, std::string& out) {
  const lstr_t input(whole.data + ace_prefix.length, whole.length - ace_prefix.length);
  const std::uint32_t last_dash = input.r_find('-');
  // Without a '-', every character is a digit.
  const std::uint32_t basic = last_dash == 0xFFFFFFFFu ? 0 : last_dash;
  std::wstring output;
  for (std::uint32_t j = 0; j < basic; ++j) {
    const auto c = static_cast<unsigned char>(input.data[j]);
    if (c >= 0x80) {
      exceptions_namespace::dns_exception::raise("Unable to convert from punycode, because of bad input %.*s",
                                                 static_cast<int>(whole.length), whole.data);
    }
    output.push_back(static_cast<wchar_t>(c));
  }
  if (basic > max_output) fail("Unable to convert from punycode, because of output becomes too long");
  // bytes tracks the UTF-8 length of the output so far, which must stay within 63.
  std::size_t bytes = basic;
  std::uint32_t n = initial_n, i = 0, bias = initial_bias;
  // Digits start after the '-' only when there is a basic part.
  for (std::uint32_t in = basic > 0 ? basic + 1 : 0; in < input.length;) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (in >= input.length) fail("Unable to convert from punycode, because of bad input, probably, label isn't full");
      const std::uint32_t digit = decode_digit(input.data[in++]);
      if (digit >= base) fail("Unable to convert from punycode, because of decoded illegal char");
      // Checks i + digit * w for 32-bit overflow, and the check after it does the same for w *
      // (base - t).
      if (digit > (maxint - i) / w) fail("Unable to convert from punycode, because of decoded illegal char");
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > maxint / (base - t)) fail("Unable convert from punycode, because of decoded illegal char");
      w *= base - t;
    }
    // points is the number of code points once this one is inserted.
    const auto points = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > maxint - n) fail("Unable convert from punycode, because of overwlow");
    n += i / points;
    i %= points;
    if (n > 0x10FFFF) fail("Unable convert from punycode, because of decoded too big value");
    // Surrogates have no UTF-8 form.
    if (n >= 0xD800 && n <= 0xDFFF) fail("Unable to convert from punycode, because of decoded illegal char");
    bytes += utf8_length(n);
    if (bytes > max_output) fail("Unable to convert from punycode, because of output becomes too long");
    output.insert(output.begin() + i, static_cast<wchar_t>(n));
    ++i;
  }
  out += unicode::from_unicode_to_utf8(output);
}

// Splits name on '.', converts each label into one shared string and joins the results with '.'; a
// name that yields no labels gives an empty string.
template <class Convert>
std::string convert_labels(const lstr_t& name, Convert&& convert) {
  std::vector<lstr_t> labels;
  name.split(labels, '.', false);
  std::string result;
  for (const lstr_t& label : labels) {
    convert(label, result);
    result.push_back('.');
  }
  if (!result.empty()) result.pop_back();
  return result;
}

}  // namespace

// Names of 256 bytes or more are refused before any label is examined; ASCII labels are copied as
// they are, without lowercasing.
std::string to_punycode(const lstr_t& name) {
  if (name.length >= 256) fail("Unable convert to punycode, because domain name too long");
  return convert_labels(name, [](const lstr_t& label, std::string& out) {
    if (is_ascii(label))
      out.append(label.data, label.length);
    else
      encode_label(label, out);
  });
}

// Only labels that start with the prefix are decoded; all others are copied unchanged.
std::string from_punycode(const lstr_t& name) {
  return convert_labels(name, [](const lstr_t& label, std::string& out) {
    if (label.starts(ace_prefix))
      decode_label(label, out);
    else
      out.append(label.data, label.length);
  });
}
