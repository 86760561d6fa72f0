/*
 * Converts text between the local code page, UTF-8, wide UTF-32 strings and UTF-16, and maps case.
 * UTF-8 is decoded and encoded here by decode_one and encode_one. Any other local character set
 * goes through iconv, chosen by local_2_unicode and unicode_2_local from the charset that
 * locale::setup or locale::set store under a mutex (UTF-8 until then). Bytes that do not decode
 * become U+DC80..U+DCFF, one per byte, and the paths back to bytes write each one out as its
 * original byte. Case mapping has an ASCII-only path; otherwise it maps wide characters with a
 * C.UTF-8 ctype locale (or C) that does not depend on the process locale.
 */
#include "unicode/unicode.h"

#include <clocale>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <mutex>

namespace unicode {
namespace {

constexpr char32_t k_escape_base = 0xDC00;  // U+DC80..U+DCFF carry undecodable bytes
constexpr char32_t k_replacement = 0xFFFD;

bool is_escape(char32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. An invalid,
// overlong, surrogate or truncated sequence yields the escape of its first byte only.
char32_t decode_one(const unsigned char* s, std::size_t n, std::size_t& i, bool& valid) {
  const unsigned char b = s[i];
  valid = true;
  if (b < 0x80) {
    ++i;
    return b;
  }
  // len stays 0 for 0x80..0xC1 (continuation bytes and overlong two-byte leads) and for
  // 0xF5..0xFF, which sends them straight to the escape.
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; min = 0x80; }
  else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; min = 0x800; }
  else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; min = 0x10000; }
  // A sequence cut off by the end of the text fails this bound and is escaped.
  if (len != 0 && i + len <= n) {
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) { ok = false; break; }
      // Example: C3 A9 starts with cp = 0x03 and gives (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // min rejects overlong forms (E0 80 80 gives 0, below 0x800). Surrogates are refused too, so
    // ED B2 80, the UTF-8 form of U+DC80, never decodes to an escape: it yields three escapes of
    // its own bytes.
    if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      i += len;
      return cp;
    }
  }
  valid = false;
  // Only the lead byte is consumed, so the bytes after it are examined afresh, and each is escaped
  // alone if it also fails.
  ++i;
  return k_escape_base + b;
}

void encode_one(char32_t c, std::string& out) {
  // The escape test comes before the surrogate test, so U+DC80..U+DCFF become single raw bytes,
  // while other surrogates become U+FFFD.
  if (is_escape(c)) {
    out.push_back(static_cast<char>(c - k_escape_base));
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) c = k_replacement;  // a lone surrogate has no UTF-8 form
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // Values above 0x10FFFF are written as the three bytes of U+FFFD.
    encode_one(k_replacement, out);
  }
}

template <class Fn>
void for_each_utf8(const char* data, std::size_t n, Fn&& fn) {
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  bool valid = true;
  while (i < n) fn(decode_one(s, n, i, valid));
}

std::wstring utf8_to_wide(const char* data, std::size_t n) {
  std::wstring out;
  // Each code point uses at least one byte, so n bounds the output length.
  out.reserve(n);
  for_each_utf8(data, n, [&](char32_t c) { out.push_back(static_cast<wchar_t>(c)); });
  return out;
}

std::string wide_to_utf8(const wchar_t* data, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) encode_one(static_cast<char32_t>(data[i]), out);
  return out;
}

// The local code page. UTF-8 and plain ASCII ("C" locale) are handled as UTF-8; any other
// character set goes through iconv.
std::mutex g_locale_mutex;
std::string g_charset = "UTF-8";
bool g_local_is_utf8 = true;

// nl_langinfo is read before the lock is taken, and an empty answer counts as UTF-8. ASCII names
// count as UTF-8 too, since every ASCII text is valid UTF-8.
void refresh_charset() {
  const char* cs = nl_langinfo(CODESET);
  std::string name = cs != nullptr ? cs : "";
  std::lock_guard<std::mutex> lock(g_locale_mutex);
  g_charset = name.empty() ? "UTF-8" : name;
  g_local_is_utf8 = g_charset == "UTF-8" || g_charset == "utf8" || g_charset == "ANSI_X3.4-1968" ||
                    g_charset == "ASCII";
}

// The charset and the flag are read under one lock, so a caller never gets one from before a
// locale change and the other from after it.
bool local_is_utf8(std::string* charset) {
  std::lock_guard<std::mutex> lock(g_locale_mutex);
  if (charset != nullptr) *charset = g_charset;
  return g_local_is_utf8;
}

// Converts with iconv; a byte that does not convert becomes its escape (towards wide) or is
// written back as the byte (from wide), so nothing is lost.
std::wstring iconv_to_wide(const std::string& charset, const std::string& text) {
  std::wstring out;
  // If iconv does not know the charset, the text is decoded as UTF-8 instead.
  iconv_t cd = iconv_open("WCHAR_T", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_to_wide(text.data(), text.size());
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  while (in_left > 0) {
    wchar_t buf[256];
    char* o = reinterpret_cast<char*>(buf);
    std::size_t o_left = sizeof(buf);
    // iconv converts as much as fits in the 256-character buffer, and what it wrote is appended
    // even when it stops with an error.
    std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, (sizeof(buf) - o_left) / sizeof(wchar_t));
    // E2BIG only means the buffer filled, so the loop goes on. Any other error (an invalid or
    // incomplete sequence) leaves in at the offending byte, which is escaped and skipped; the
    // reset clears any shift state before going on.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out.push_back(static_cast<wchar_t>(k_escape_base + static_cast<unsigned char>(*in)));
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

std::string iconv_from_wide(const std::string& charset, const std::wstring& text) {
  std::string out;
  iconv_t cd = iconv_open(charset.c_str(), "WCHAR_T");
  if (cd == reinterpret_cast<iconv_t>(-1)) return wide_to_utf8(text.data(), text.size());
  for (wchar_t c : text) {
    // Escapes go out as their raw byte without iconv, which restores the bytes iconv_to_wide could
    // not convert.
    if (is_escape(static_cast<char32_t>(c))) {
      out.push_back(static_cast<char>(c - k_escape_base));
      continue;
    }
    // Characters are converted one at a time, so a failure affects only that character: it becomes
    // '?' and the conversion state is reset.
    char* in = reinterpret_cast<char*>(&c);
    std::size_t in_left = sizeof(c);
    char buf[16];
    char* o = buf;
    std::size_t o_left = sizeof(buf);
    if (iconv(cd, &in, &in_left, &o, &o_left) == static_cast<std::size_t>(-1)) {
      out.push_back('?');
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      out.append(buf, sizeof(buf) - o_left);
    }
  }
  iconv_close(cd);
  return out;
}

locale_t utf8_ctype() {
  // Built once, on first use, as a function-local static. If C.UTF-8 cannot be created, the plain
  // C locale is used.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

template <class Map>
std::string map_case(strptr text, Map&& map) {
  const std::wstring wide = local_2_unicode(std::string(text.data(), text.size()));
  std::wstring mapped;
  mapped.reserve(wide.size());
  const bool utf8 = local_is_utf8(nullptr);
  for (wchar_t c : wide) {
    // Escapes pass through unmapped, so their bytes come back unchanged.
    wchar_t m = is_escape(static_cast<char32_t>(c)) ? c : map(c);
    // A case form the local code page cannot hold keeps the original character.
    if (m != c && !utf8 && local_2_unicode(unicode_2_local(std::wstring(1, m))) != std::wstring(1, m)) m = c;
    mapped.push_back(m);
  }
  return unicode_2_local(mapped);
}

// Text of ASCII characters alone, which every local code page holds as they are and whose case
// forms are ASCII too: the letters from `first` to `last` move by `shift`, nothing else changes.
std::string ascii_case(strptr text, char first, char last, int shift) {
  std::string out(text.data(), text.size());
  for (char& c : out) {
    // Example: with 'a', 'z' and shift 'A' - 'a' = -32, 'q' (0x71) becomes 'Q' (0x51).
    if (c >= first && c <= last) c = static_cast<char>(c + shift);
  }
  return out;
}

}  // namespace

namespace locale {

bool setup() {
  // setlocale with "" reads the environment. The cached charset is refreshed only on success, so a
  // failed call leaves the previous charset in place.
  if (std::setlocale(LC_ALL, "") == nullptr) return false;
  refresh_charset();
  return true;
}

bool set(const char* name) {
  if (name == nullptr || std::setlocale(LC_ALL, name) == nullptr) return false;
  refresh_charset();
  return true;
}

std::string name() {
  // Queries LC_CTYPE without changing it; a null answer is reported as "C".
  const char* n = std::setlocale(LC_CTYPE, nullptr);
  return n != nullptr ? n : "C";
}

std::string charset() {
  std::string cs;
  local_is_utf8(&cs);
  return cs;
}

}  // namespace locale

std::wstring local_2_unicode(const std::string& text) {
  std::string cs;
  if (local_is_utf8(&cs)) return utf8_to_wide(text.data(), text.size());
  return iconv_to_wide(cs, text);
}

std::string unicode_2_local(const std::wstring& text) {
  std::string cs;
  if (local_is_utf8(&cs)) return wide_to_utf8(text.data(), text.size());
  return iconv_from_wide(cs, text);
}

std::wstring from_ansi_to_unicode(const std::string& text) { return local_2_unicode(text); }
std::string from_unicode_to_ansi(const std::wstring& text) { return unicode_2_local(text); }

std::wstring from_utf8_to_unicode(const std::string& text) { return utf8_to_wide(text.data(), text.size()); }
std::string from_unicode_to_utf8(const std::wstring& text) { return wide_to_utf8(text.data(), text.size()); }

std::string local_2_utf8(const std::string& text) {
  // When the local code page counts as UTF-8, the text comes back as it is, invalid bytes
  // included.
  if (local_is_utf8(nullptr)) return text;
  return from_unicode_to_utf8(local_2_unicode(text));
}

std::string utf8_2_local(const std::string& text) {
  if (local_is_utf8(nullptr)) return text;
  return unicode_2_local(from_utf8_to_unicode(text));
}

std::u16string unicode_2_utf16(const std::wstring& wide) {
  std::u16string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) {
    auto c = static_cast<char32_t>(w);
    // A supplementary code point becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00. Other values, including lone surrogates
    // and escapes, pass as one unit.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::u16string local_2_utf16(const std::string& text) { return unicode_2_utf16(local_2_unicode(text)); }

std::wstring utf16_2_unicode(std::u16string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Only a high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600. Any other unit passes alone.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    wide.push_back(static_cast<wchar_t>(c));
  }
  return wide;
}

std::string utf16_2_local(const std::u16string& text) { return unicode_2_local(utf16_2_unicode(text)); }

std::string upper_string(strptr text) {
  // Without a byte above 0x7F the text is pure ASCII, whose case forms are ASCII in every local
  // code page, so no conversion is needed.
  if (!have_multibyte_char(text)) return ascii_case(text, 'a', 'z', 'A' - 'a');
  return map_case(text, [](wchar_t c) { return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), utf8_ctype())); });
}

std::string lower_string(strptr text) {
  if (!have_multibyte_char(text)) return ascii_case(text, 'A', 'Z', 'a' - 'A');
  return map_case(text, [](wchar_t c) { return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), utf8_ctype())); });
}

std::string notitle_string(strptr text) {
  std::wstring wide = local_2_unicode(std::string(text.data(), text.size()));
  // Only the first character is lowered, and an escaped first byte is left alone.
  if (!wide.empty() && !is_escape(static_cast<char32_t>(wide[0])))
    wide[0] = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(wide[0]), utf8_ctype()));
  return unicode_2_local(wide);
}

int str_cmp_ic(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    const wint_t ca = towlower_l(static_cast<wint_t>(*a), utf8_ctype());
    const wint_t cb = towlower_l(static_cast<wint_t>(*b), utf8_ctype());
    // The difference is checked before the terminator, so "ab" sorts before "abc": at the third
    // position, 0 is below 'c'.
    if (ca != cb) return ca < cb ? -1 : 1;
    // Reached only when both lowered characters are equal and a has ended.
    if (*a == 0) return 0;
  }
}

bool have_multibyte_char(strptr text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (static_cast<unsigned char>(text.data()[i]) > 0x7F) return true;
  return false;
}

std::size_t replace_invalid_utf8(std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t replaced = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    bool valid = true;
    // An invalid sequence consumes one byte, so each bad byte counts as its own replacement: E0 80
    // 80 gives three U+FFFD and a count of 3.
    const char32_t c = decode_one(s, text.size(), i, valid);
    if (!valid) {
      ++replaced;
      encode_one(k_replacement, out);
    } else {
      encode_one(c, out);
    }
  }
  // The text is left untouched when nothing was replaced.
  if (replaced != 0) text.swap(out);
  return replaced;
}

}  // namespace unicode
