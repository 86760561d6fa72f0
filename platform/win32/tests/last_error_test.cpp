#include "win32/last_error.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

TEST(Win32LastError, IsPerThreadAndIndependentOfErrno) {
  win32::set_last_error(5);
  errno = 0;
  std::uint32_t seen_by_other = 1;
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

  EXPECT_FALSE(win32::format_message(0x12345678, win32::LANG_EN_US, text));
  EXPECT_EQ(win32::get_last_error(), win32::ERROR_MR_MID_NOT_FOUND_CODE);
  EXPECT_FALSE(win32::format_message(2, 0x0419, text));
  EXPECT_EQ(win32::get_last_error(), win32::ERROR_RESOURCE_LANG_NOT_FOUND_CODE);
}

TEST(Win32LastError, FromErrno) {
  EXPECT_EQ(win32::from_errno(0), 0u);
  EXPECT_EQ(win32::from_errno(ENOENT), 2u);
  EXPECT_EQ(win32::from_errno(EACCES), 5u);
  EXPECT_EQ(win32::from_errno(EMLINK), win32::ERROR_TOO_MANY_LINKS_CODE);
  EXPECT_EQ(win32::from_errno(EISDIR), 5u);
  // Every mapped code has a message of its own.
  std::string text;
  for (int err : {ENOENT, EISDIR, EIO, ELOOP, EFBIG, EDQUOT, ENOSPC, EXDEV, EMLINK, EBUSY})
    EXPECT_TRUE(win32::format_message(win32::from_errno(err), win32::LANG_EN_US, text)) << err;
}
