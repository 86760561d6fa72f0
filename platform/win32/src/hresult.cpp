/*
 * Turns an HRESULT into message text: Win32-facility and small codes take the system message text,
 * six generic COM codes have their own text, and anything else gets a formatted fallback.
 */
#include "win32/hresult.h"

#include <cstdio>

#include "win32/last_error.h"

namespace win32 {
namespace {

struct hresult_entry {
  std::uint32_t code;
  const char* text;
};

// The generic codes of the COM base facility; the Win32 facility uses the error table.
constexpr hresult_entry k_generic[] = {
    {E_NOTIMPL_CODE, "Not implemented\r\n"},
    {E_NOINTERFACE_CODE, "No such interface supported\r\n"},
    {E_POINTER_CODE, "Invalid pointer\r\n"},
    {E_ABORT_CODE, "Operation aborted\r\n"},
    {E_FAIL_CODE, "Unspecified error\r\n"},
    {E_UNEXPECTED_CODE, "Catastrophic failure\r\n"},
};

bool system_text(std::uint32_t code, std::string& out) {
  // Facility-Win32 codes such as 0x80070005, and bare codes up to 0xFFFF, are looked up by their
  // low 16 bits (5 here). The last error is saved and restored because a failed lookup overwrites
  // it.
  if ((code & 0xFFFF0000u) == 0x80070000u || code <= 0xFFFFu) {
    const std::uint32_t saved = get_last_error();
    const bool ok = format_message(code & 0xFFFFu, LANG_DEFAULT, out);
    set_last_error(saved);
    return ok;
  }
  for (const auto& e : k_generic) {
    if (e.code == code) {
      out = e.text;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string hresult_message(hresult_t hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  std::string text;
  if (system_text(code, text)) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  char buf[64];
  // Example: 0x80040205 gives "IDispatch error #5".
  if (code >= 0x80040200u && code <= 0x8004FFFFu) {
    std::snprintf(buf, sizeof(buf), "IDispatch error #%d", static_cast<int>(code & 0xFFFFu) - 0x200);
  } else {
    std::snprintf(buf, sizeof(buf), "Unknown error 0x%0lX", static_cast<unsigned long>(code));
  }
  return buf;
}

}  // namespace win32
