// COM result codes (HRESULT) and the texts the COM error object gives for them.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

using hresult_t = std::int32_t;

// Result codes that the libraries name.
enum : std::uint32_t {
  S_OK_CODE = 0,
  E_NOTIMPL_CODE = 0x80004001u,
  E_NOINTERFACE_CODE = 0x80004002u,
  E_POINTER_CODE = 0x80004003u,
  E_ABORT_CODE = 0x80004004u,
  E_FAIL_CODE = 0x80004005u,
  E_UNEXPECTED_CODE = 0x8000FFFFu,
  E_OUTOFMEMORY_CODE = 0x8007000Eu,
  E_INVALIDARG_CODE = 0x80070057u,
};

constexpr hresult_t to_hresult(std::uint32_t code) noexcept { return static_cast<hresult_t>(code); }

// A Win32 error code as a result code of the Win32 facility (0 stays 0).
constexpr hresult_t hresult_from_win32(std::uint32_t code) noexcept {
  return static_cast<hresult_t>(code) <= 0 ? static_cast<hresult_t>(code)
                                           : static_cast<hresult_t>((code & 0xFFFFu) | 0x80070000u);
}

constexpr bool failed(hresult_t hr) noexcept { return hr < 0; }

// The message of `hr`: the system's text without its final line break; for codes without
// one "IDispatch error #N" (interface codes 0x80040200 to 0x8004FFFF, N the low 16 bits
// minus 0x200) or "Unknown error 0x<code>".
std::string hresult_message(hresult_t hr);

}  // namespace win32
