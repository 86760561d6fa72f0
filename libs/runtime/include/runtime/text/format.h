// printf-style formatting into std::string that never fails on a bad format, the scope guard
// that keeps the thread's error codes across message building, and the reason texts of
// system errors that follow " because of " in every error message.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#define KST_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace runtime {

std::string d_format(const char* format, ...) KST_PRINTF(1, 2);
void d_format(std::string& out, const char* format, ...) KST_PRINTF(2, 3);
std::string d_format_va(const char* format, va_list args);
// The worker of all the others: replaces `out` with the formatted text. A format the C
// library rejects gives a text that says so; no exception leaves for it.
void d_format_va(std::string& out, const char* format, va_list args);
// Formats, copies at most size - 1 characters, always terminates; returns the count copied.
std::size_t d_format_buf(char* buffer, std::size_t size, const char* format, ...) KST_PRINTF(3, 4);

// Keeps the thread's Win32-style last error and errno for one scope and puts them back.
struct error_saver_t {
  std::uint32_t win_error;
  int std_error;

  error_saver_t() noexcept;
  ~error_saver_t();
  error_saver_t(const error_saver_t&) = delete;
  error_saver_t& operator=(const error_saver_t&) = delete;
};

// Empties a string and releases its heap buffer.
template <class C>
void clear_string(std::basic_string<C>& s) {
  std::basic_string<C>().swap(s);
}

namespace sys {
// Formats `format` with one %s argument: the reason text of the thread's current errors.
std::string last_error_msg(const char* format);
}  // namespace sys

namespace pure::virtual_call {
// Throws BUG_exception "pure virtual `<name>' called".
[[noreturn]] void exception(const char* name);
}  // namespace pure::virtual_call

}  // namespace runtime

// The system message for the saved Win32 code: "<message> (code=N)".
std::string get_win_error(const runtime::error_saver_t& saver);
// "<strerror text> (errno=N)", or "no errors detected" for 0.
std::string get_std_error(const runtime::error_saver_t& saver);
// The combined reason text, always starting with a lower-case letter.
std::string get_last_error(const runtime::error_saver_t& saver);
std::wstring get_last_werror(const runtime::error_saver_t& saver);
char* format_win_error(char* buffer, std::size_t size, std::uint32_t code);
extern "C" const char* win_strerror(std::uint32_t code);
void set_last_error(std::uint32_t code);
// A chained error text with each link on its own line (CR LF separated).
std::string split_error(const std::string& text);
char* str_cpy_n(char* destination, const char* source, std::size_t size);
