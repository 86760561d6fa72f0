/*
 * Checks the message text for HRESULTs built by to_hresult, including the IDispatch range and
 * unknown codes, and that a lookup leaves the thread's last error alone.
 */
#include "win32/hresult.h"

#include <gtest/gtest.h>

#include "win32/last_error.h"

TEST(Win32Hresult, MessageTexts) {
  const struct {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {win32::E_INVALIDARG_CODE, "The parameter is incorrect."},
      {0x80070002u, "The system cannot find the file specified."},
      {win32::E_FAIL_CODE, "Unspecified error"},
      {0x80040201u, "IDispatch error #1"},
      {0x8004FFFFu, "IDispatch error #65023"},
      {0x8000500Du, "Unknown error 0x8000500D"},
      {0x80070FFFu, "Unknown error 0x80070FFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(win32::hresult_message(win32::to_hresult(c.code)), c.text) << std::hex << c.code;
}

TEST(Win32Hresult, KeepsTheLastErrorAndMapsWin32Codes) {
  win32::set_last_error(5);
  // An unknown code must not overwrite the 5 set just before.
  win32::hresult_message(win32::to_hresult(0x80070FFFu));
  EXPECT_EQ(win32::get_last_error(), 5u);
  win32::set_last_error(0);
  // 0 stays success and 87 maps to E_INVALIDARG.
  EXPECT_EQ(win32::hresult_from_win32(0), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(win32::hresult_from_win32(87)), win32::E_INVALIDARG_CODE);
  EXPECT_TRUE(win32::failed(win32::hresult_from_win32(2)));
}
