/*
 * Builds printf-style messages into std::string without letting an allocation failure escape, and
 * renders the thread's errno and Win32 error codes as text. d_format_va does the work for every
 * d_format form: a first vsnprintf into a fixed buffer, a second at the exact size when needed,
 * and fallback messages on failure. error_saver_t captures both codes when made and restores them
 * when destroyed, so describing an error leaves the codes as they were. The get_*_error functions
 * render a saver's codes, with win_message turning a Win32 code into English or default-language
 * text.
 */
#include "runtime/text/format.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <new>

#include "runtime/exceptions/kinds.h"
#include "unicode/unicode.h"
#include "win32/last_error.h"

namespace runtime {
namespace {

// Results shorter than this need only one vsnprintf.
constexpr std::size_t k_first_pass = 2048;
constexpr std::size_t k_max_format_echo = 1048576;
constexpr std::size_t k_message_buffer = 1024;

std::string format_tail(const char* format) {
  std::string tail = ", format=\"";
  // A null format gives empty quotes; a longer one is cut at k_max_format_echo bytes.
  if (format != nullptr) tail.append(format, strnlen(format, k_max_format_echo));
  tail.push_back('"');
  return tail;
}

void lower_first(std::string& s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
}

}  // namespace

void d_format_va(std::string& out, const char* format, va_list args) {
  try {
    try {
      out.resize(k_first_pass);
      va_list copy;
      // Each pass needs its own va_copy because vsnprintf consumes the list, and args must stay
      // usable for the second pass and the caller.
      va_copy(copy, args);
      int needed = std::vsnprintf(out.data(), k_first_pass, format, copy);
      va_end(copy);
      // Example: a 5000-character result returns 5000 on the first pass, out becomes 5000 long,
      // and the second pass writes all of it plus the terminator.
      if (needed >= 0 && static_cast<std::size_t>(needed) >= k_first_pass) {
        out.resize(static_cast<std::size_t>(needed));
        va_copy(copy, args);
        // Writing the terminator into size() + 1 is allowed since C++11.
        needed = std::vsnprintf(out.data(), static_cast<std::size_t>(needed) + 1, format, copy);
        va_end(copy);
      }
      if (needed < 0) {
        // The saver reads errno as vsnprintf left it.
        error_saver_t saver;
        out = "vsnprintf: " + get_last_error(saver) + format_tail(format);
        return;
      }
      out.resize(static_cast<std::size_t>(needed));
    } catch (const std::bad_alloc&) {
      // The inner catch covers formatting itself and the outer one the building of this fallback,
      // leaving "?" as the last resort.
      out = "d_runtime::format: no enough memory to format message" + format_tail(format);
    }
  } catch (const std::bad_alloc&) {
    out = "?";
  }
}

std::string d_format_va(const char* format, va_list args) {
  std::string out;
  d_format_va(out, format, args);
  return out;
}

std::string d_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out;
  d_format_va(out, format, args);
  va_end(args);
  return out;
}

void d_format(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  d_format_va(out, format, args);
  va_end(args);
}

std::size_t d_format_buf(char* buffer, std::size_t size, const char* format, ...) {
  if (size == 0) return 0;
  va_list args;
  va_start(args, format);
  std::string out;
  d_format_va(out, format, args);
  va_end(args);
  // Truncates to size - 1 bytes and always terminates: size 4 with "hello" stores "hel" and
  // returns 3.
  const std::size_t n = std::min(out.size(), size - 1);
  std::memcpy(buffer, out.data(), n);
  buffer[n] = '\0';
  return n;
}

// errno is read in the initialiser, before win32::get_last_error runs in the body.
error_saver_t::error_saver_t() noexcept : win_error(0), std_error(errno) {
  win_error = win32::get_last_error();
}

error_saver_t::~error_saver_t() {
  // Restoring both codes means lookups done while the saver lives leave the thread's codes
  // unchanged.
  errno = std_error;
  win32::set_last_error(win_error);
}

namespace sys {
// The format must take one %s, which receives the error text. The saver puts the codes back when
// the function returns.
std::string last_error_msg(const char* format) {
  error_saver_t saver;
  std::string out;
  const std::string reason = get_last_error(saver);
  d_format(out, format, reason.c_str());
  return out;
}
}  // namespace sys

namespace pure::virtual_call {
void exception(const char* name) { exceptions_namespace::BUG_exception::raise("pure virtual `%s' called", name); }
}  // namespace pure::virtual_call

}  // namespace runtime

namespace {

// The rules of get_win_error with a text limit; does not restore the thread's codes.
std::string win_message(std::uint32_t code, std::size_t limit) {
  std::string message;
  // Cleared before each lookup, so the code read after a failure belongs to that lookup.
  win32::set_last_error(0);
  bool ok = win32::format_message(code, win32::LANG_EN_US, message);
  const std::uint32_t first_error = ok ? 0 : win32::get_last_error();
  std::uint32_t second_error = 0;
  // The default language is tried only when the English text is missing. Any other failure yields
  // the "Error …" text carrying both lookup codes.
  if (!ok && first_error == win32::ERROR_RESOURCE_LANG_NOT_FOUND_CODE) {
    win32::set_last_error(0);
    ok = win32::format_message(code, win32::LANG_DEFAULT, message);
    second_error = ok ? 0 : win32::get_last_error();
  }
  if (!ok) return runtime::d_format("Error %u 0x%08x (get message errors %u %u)", code, code, first_error, second_error);
  // A message too long for the limit is cut to limit - 1 characters and gets no code suffix.
  if (message.size() + 32 >= limit) return message.substr(0, limit - 1);
  // Otherwise the last two characters and then a trailing period are dropped, and the code is
  // appended. A text such as "Access is denied.\r\n" with code 5 gives "Access is denied
  // (code=5)".
  message.resize(message.size() >= 2 ? message.size() - 2 : 0);
  if (message.size() >= 2 && message.back() == '.') message.pop_back();
  return runtime::d_format("%s (code=%u)", message.c_str(), code);
}

// Holds win_strerror's result, so the returned pointer stays valid until the same thread calls it
// again.
thread_local std::string t_win_strerror;

}  // namespace

std::string get_win_error(const runtime::error_saver_t& saver) {
  // win_message clears the Win32 code, and keep puts the thread's codes back on return.
  runtime::error_saver_t keep;
  return win_message(saver.win_error, runtime::k_message_buffer);
}

std::string get_std_error(const runtime::error_saver_t& saver) {
  if (saver.std_error == 0) return "no errors detected";
  char buf[runtime::k_message_buffer];
  // This strerror_r form returns the text, which may be buf or another string, so text is what
  // gets copied.
  const char* text = strerror_r(saver.std_error, buf, sizeof(buf));
  std::string out(text, strnlen(text, runtime::k_message_buffer - 1));
  out += " (errno=" + std::to_string(saver.std_error) + ")";
  return out;
}

std::string get_last_error(const runtime::error_saver_t& saver) {
  std::string out;
  // With both codes set, the errno text leads and the Win32 text follows in parentheses with its
  // first letter lowered. The first letter of the whole result is then lowered too.
  if (saver.win_error != 0 && saver.std_error != 0) {
    std::string win = get_win_error(saver);
    runtime::lower_first(win);
    out = get_std_error(saver) + " (Win32: " + win + ")";
  } else if (saver.win_error != 0) {
    out = get_win_error(saver);
  } else {
    out = get_std_error(saver);
  }
  runtime::lower_first(out);
  return out;
}

std::wstring get_last_werror(const runtime::error_saver_t& saver) {
  // Only the Win32 code is rendered here.
  if (saver.win_error == 0) return L"No errors detected";
  return unicode::local_2_unicode(win_message(saver.win_error, runtime::k_message_buffer));
}

char* format_win_error(char* buffer, std::size_t size, std::uint32_t code) {
  if (size == 0) return buffer;
  // The caller's size is the limit, so a long message is already cut to fit before copying.
  const std::string text = win_message(code, size);
  str_cpy_n(buffer, text.c_str(), size);
  return buffer;
}

extern "C" const char* win_strerror(std::uint32_t code) {
  t_win_strerror = win_message(code, runtime::k_message_buffer);
  return t_win_strerror.c_str();
}

void set_last_error(std::uint32_t code) { win32::set_last_error(code); }

std::string split_error(const std::string& text) {
  static const std::string k_because = " because of";
  static const std::string k_unix = " and unix error is";
  static const std::string k_semicolon = "; ";
  std::string out;
  std::size_t start = 0;
  std::size_t search = 0;
  for (;;) {
    std::size_t best = std::string::npos;
    std::size_t skip = 0;
    // The earliest separator at or after search wins. Example: "open failed because of x; retry"
    // becomes "open failed", "because of x" and "retry" joined by CR LF.
    for (const auto* sep : {&k_because, &k_unix, &k_semicolon}) {
      const std::size_t at = text.find(*sep, search);
      if (at < best) {
        best = at;
        // The skip drops the leading space of the word separators but both characters of "; ".
        skip = sep == &k_semicolon ? 2 : 1;
      }
    }
    if (best == std::string::npos) break;
    out.append(text, start, best - start);
    out += "\r\n";
    start = best + skip;
    // Searching from start + 1 keeps a separator sitting right at the new start from splitting off
    // an empty line.
    search = start + 1;
  }
  if (start < text.size()) out.append(text, start, std::string::npos);
  return out;
}

char* str_cpy_n(char* destination, const char* source, std::size_t size) {
  if (size == 0) return destination;
  // Copies at most size - 1 bytes and always terminates.
  std::size_t n = strnlen(source, size - 1);
  std::memcpy(destination, source, n);
  destination[n] = '\0';
  return destination;
}
