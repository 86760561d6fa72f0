/*
 * Checks the thread-local last error, the English message table behind format_message and how
 * from_errno maps C errno values to Win32 codes and their texts. A failed lookup reports its
 * reason through the last error.
 */
#include "win32/last_error.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

TEST(Win32LastError, IsPerThreadAndIndependentOfErrno) {
  win32::set_last_error(5);
  errno = 0;
  std::uint32_t seen_by_other = 1;
  // Clearing errno above leaves the 5 in place, and a new thread starts from 0.
  std::thread([&] { seen_by_other = win32::get_last_error(); }).join();
  EXPECT_EQ(seen_by_other, 0u);
  EXPECT_EQ(win32::get_last_error(), 5u);
  win32::set_last_error(0);
}

TEST(Win32LastError, MessageTable) {
  std::string text;
  ASSERT_TRUE(win32::format_message(2, win32::LANG_EN_US, text));
  EXPECT_EQ(text, "The system cannot find the file specified.\r\n");
  ASSERT_TRUE(win32::format_message(5, win32::LANG_DEFAULT, text));
  EXPECT_EQ(text, "Access is denied.\r\n");

  // An unknown number fails with ERROR_MR_MID_NOT_FOUND; a known number asked for in 0x0419, a
  // language without an entry, fails with ERROR_RESOURCE_LANG_NOT_FOUND.
  EXPECT_FALSE(win32::format_message(0x12345678, win32::LANG_EN_US, text));
  EXPECT_EQ(win32::get_last_error(), win32::ERROR_MR_MID_NOT_FOUND_CODE);
  EXPECT_FALSE(win32::format_message(2, 0x0419, text));
  EXPECT_EQ(win32::get_last_error(), win32::ERROR_RESOURCE_LANG_NOT_FOUND_CODE);
}

TEST(Win32LastError, FromErrno) {
  EXPECT_EQ(win32::from_errno(0), 0u);
  // What a failing disk or a process limit gives, with the text the message names.
  const struct {
    int err;
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {ENOENT, 2, "The system cannot find the file specified.\r\n"},
      {EACCES, 5, "Access is denied.\r\n"},
      {EISDIR, 5, "Access is denied.\r\n"},
      {EMLINK, win32::ERROR_TOO_MANY_LINKS_CODE, nullptr},
      {EMFILE, 4, "The system cannot open the file.\r\n"},
      {ENFILE, 4, "The system cannot open the file.\r\n"},
      {EAGAIN, 1450, "Insufficient system resources exist to complete the requested service.\r\n"},
      {ENOMEM, 8, "Not enough memory resources are available to process this command.\r\n"},
      {ENOSPC, 112, "There is not enough space on the disk.\r\n"},
      {EDQUOT, 1295, "The requested file operation failed because the storage quota was exceeded.\r\n"},
      {EROFS, 19, "The media is write protected.\r\n"},
      {EIO, 1117, "The request could not be performed because of an I/O device error.\r\n"},
      // Without a counterpart: the C library's own text.
      {EPROTO, win32::k_errno_code | EPROTO, "Protocol error.\r\n"},
  };
  std::string text;
  for (const auto& c : cases) {
    // Each mapped code must also have a message; a null text skips only the text comparison.
    EXPECT_EQ(win32::from_errno(c.err), c.code) << c.err;
    ASSERT_TRUE(win32::format_message(win32::from_errno(c.err), win32::LANG_EN_US, text)) << c.err;
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text) << c.err;
    }
  }
  // Every number has a message, and only a device error names a device that fails.
  std::string general;
  // The text for 31 serves as the general one; no errno from 1 to 133 may fall back to it, so each
  // gets its own mapped text or the C library's.
  ASSERT_TRUE(win32::format_message(31, win32::LANG_EN_US, general));
  for (int err = 1; err < 134; ++err) {
    ASSERT_TRUE(win32::format_message(win32::from_errno(err), win32::LANG_EN_US, text)) << err;
    EXPECT_NE(text, general) << err;
  }
}
