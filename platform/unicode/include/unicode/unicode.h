// Locale set-up, text conversions and case mapping.
//
// Texts are byte strings in the local code page (UTF-8 unless the locale names another
// character set), UTF-8 strings, or wide strings. Wide strings are UTF-32 here (wchar_t);
// std::u16string carries UTF-16 where code-unit order matters.
//
// Bytes that are not valid in their encoding never make a conversion fail: they travel
// through wide strings as the code points U+DC80..U+DCFF (one per byte) and come back as the
// same bytes, so any file name survives a round trip. Only replace_invalid_utf8 changes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace unicode {

// A read-only view of a std::string, the argument of the case and inspection functions.
class strptr {
 public:
  strptr(const std::string& s) noexcept : data_(s.data()), size_(s.size()) {}  // NOLINT
  strptr(const char* data, std::size_t size) noexcept : data_(data), size_(size) {}
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  const char* data_;
  std::size_t size_;
};

namespace locale {
// Sets the process locale from the environment (LC_ALL, LC_CTYPE, LANG); true on success.
bool setup();
// Sets the process locale by name; true on success.
bool set(const char* name);
// The current locale name ("C" before any set-up).
std::string name();
// The character set of the local code page ("UTF-8", "ANSI_X3.4-1968", ...).
std::string charset();
}  // namespace locale

// Local code page <-> wide.
std::wstring local_2_unicode(const std::string& text);
std::string unicode_2_local(const std::wstring& text);
// The same under the names the Windows-style callers use ("ANSI" is the local code page).
std::wstring from_ansi_to_unicode(const std::string& text);
std::string from_unicode_to_ansi(const std::wstring& text);

// UTF-8 <-> wide.
std::wstring from_utf8_to_unicode(const std::string& text);
std::string from_unicode_to_utf8(const std::wstring& text);

// Local code page <-> UTF-8.
std::string local_2_utf8(const std::string& text);
std::string utf8_2_local(const std::string& text);

// Wide <-> UTF-16; a lone surrogate passes as it is.
std::u16string unicode_2_utf16(const std::wstring& text);
std::wstring utf16_2_unicode(std::u16string_view text);

// Local code page <-> UTF-16.
std::u16string local_2_utf16(const std::string& text);
std::string utf16_2_local(const std::u16string& text);

// Case mapping of a local-code-page text; bytes that are no character stay as they are.
std::string upper_string(strptr text);
std::string lower_string(strptr text);
// The text with its first character in lower case ("Connection refused" -> "connection refused"),
// the form a reason takes after "because of".
std::string notitle_string(strptr text);

// Case-insensitive comparison of two NUL-terminated wide strings: negative, 0 or positive.
int str_cmp_ic(const wchar_t* a, const wchar_t* b);

// True when the text holds a byte above 0x7F.
bool have_multibyte_char(strptr text);
// Replaces every invalid UTF-8 sequence by U+FFFD; returns the number of replacements.
std::size_t replace_invalid_utf8(std::string& text);

}  // namespace unicode
