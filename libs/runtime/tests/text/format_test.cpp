/*
 * Tests the printf-style formatters and the error-text helpers: formatting into a new string, into
 * an existing string and into a fixed buffer, and turning the thread's errno and Win32 last-error
 * codes into readable messages. Each block builds a codes object first and an error_saver_t after
 * it, so the saver sees the codes just set and both are cleared when the block ends. Messages are
 * compared as whole texts, so any change of wording, case or punctuation in them fails here.
 */
#include "runtime/text/format.h"

#include <cerrno>
#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "runtime/exceptions/kinds.h"
#include "win32/last_error.h"

namespace {

// Sets the Win32 last error and errno for one scope and zeroes both when the scope ends; it must
// be declared before the saver in the same block so the saver captures the values it set.
struct codes {
  codes(std::uint32_t win, int err) {
    win32::set_last_error(win);
    errno = err;
  }
  ~codes() {
    win32::set_last_error(0);
    errno = 0;
  }
};

TEST(Format, LongTextsComeOutWhole) {
  // Lengths on both sides of 2048 and one far beyond it check that no output is cut short at any
  // of these sizes.
  for (int n : {0, 2047, 2048, 2049, 100000}) {
    const std::string s = runtime::d_format("%s", std::string(static_cast<std::size_t>(n), 'x').c_str());
    EXPECT_EQ(s.size(), static_cast<std::size_t>(n));
    // The target starts non-empty so the size check shows the string form replaces the old
    // content: the result is n + 2 bytes, not n + 2 plus the eleven old ones.
    std::string into = "old content";
    runtime::d_format(into, "<%s>", std::string(static_cast<std::size_t>(n), 'y').c_str());
    EXPECT_EQ(into.size(), static_cast<std::size_t>(n) + 2);
  }
  EXPECT_EQ(runtime::d_format("%d-%s", 5, "a"), "5-a");
}

TEST(Format, AFormatErrorBecomesTheMessage) {
  // In the C locale a wide character outside ASCII cannot be converted: the C library fails.
  std::setlocale(LC_ALL, "C");
  const wchar_t bad[] = {0x20AC, 0};
  const std::string s = runtime::d_format("%ls", bad);
  // A failing conversion produces a message instead of throwing: it starts with the failing call's
  // name, carries the errno and ends with the quoted format, whose tail `, format="%ls"` is the 14
  // bytes compared.
  EXPECT_EQ(s.rfind("vsnprintf: ", 0), 0u) << s;
  EXPECT_NE(s.find("(errno="), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 14), ", format=\"%ls\"");
}

TEST(Format, BufferForm) {
  char buf[5];
  // A five-byte buffer takes four bytes of text plus the terminator; the return is the four bytes
  // written, not the ten the full text needs.
  EXPECT_EQ(runtime::d_format_buf(buf, sizeof(buf), "%s", "0123456789"), 4u);
  EXPECT_STREQ(buf, "0123");
  EXPECT_EQ(runtime::d_format_buf(buf, 0, "%s", "x"), 0u);
  char one[1] = {'z'};
  // With room for one byte only the terminator fits, so 'z' is overwritten with NUL.
  str_cpy_n(one, "abc", 1);
  EXPECT_EQ(one[0], '\0');
}

TEST(ErrorTexts, StdAndWinAndCombined) {
  {
    codes c(0, 2);
    runtime::error_saver_t saver;
    const std::string text = get_std_error(saver);
    EXPECT_EQ(text, "No such file or directory (errno=2)");
    // get_last_error lowers the first letter of the message that get_std_error returns with a
    // capital.
    EXPECT_EQ(get_last_error(saver), "no such file or directory (errno=2)");
  }
  {
    codes c(2, 0);
    runtime::error_saver_t saver;
    EXPECT_EQ(get_win_error(saver), "The system cannot find the file specified (code=2)");
    EXPECT_EQ(get_last_error(saver), "the system cannot find the file specified (code=2)");
  }
  {
    codes c(5, 13);
    runtime::error_saver_t saver;
    // When both codes are set the errno text comes first and the Win32 text follows in parentheses
    // after "Win32: ".
    EXPECT_EQ(get_last_error(saver), "permission denied (errno=13) (Win32: access is denied (code=5))");
    // The thread's codes are untouched by the text functions.
    EXPECT_EQ(win32::get_last_error(), 5u);
    EXPECT_EQ(errno, 13);
  }
  {
    codes c(0, 0);
    runtime::error_saver_t saver;
    EXPECT_EQ(get_last_error(saver), "no errors detected");
    EXPECT_EQ(get_last_werror(saver), L"No errors detected");
  }
  {
    codes c(0x12345, 0);
    runtime::error_saver_t saver;
    // An unknown code is shown in decimal and in eight-digit hex: 0x12345 is 74565.
    EXPECT_EQ(get_win_error(saver), "Error 74565 0x00012345 (get message errors 317 0)");
  }
  EXPECT_STREQ(win_strerror(5), "Access is denied (code=5)");
  char small[10];
  // The ten-byte buffer holds nine characters and the terminator, so the message is cut to "Access
  // is".
  EXPECT_STREQ(format_win_error(small, sizeof(small), 5), "Access is");
}

TEST(ErrorTexts, SaverRestoresCodes) {
  win32::set_last_error(8);
  errno = 9;
  {
    runtime::error_saver_t saver;
    win32::set_last_error(1);
    errno = 1;
  }
  EXPECT_EQ(win32::get_last_error(), 8u);
  EXPECT_EQ(errno, 9);
  errno = 2;
  // errno was set to 2 after the saver restored it, while the restored Win32 code 8 is still in
  // place, so both texts appear in the message substituted for %s.
  EXPECT_EQ(runtime::sys::last_error_msg("failed because of %s"),
            "failed because of no such file or directory (errno=2) (Win32: not enough memory resources are "
            "available to process this command (code=8))")
      << "last error 8 is still set";
  win32::set_last_error(0);
  errno = 0;
}

TEST(ErrorTexts, SplitError) {
  // The text is broken before each "because of" and before "and unix error is", and at "; ", with
  // CRLF between the parts.
  EXPECT_EQ(split_error("unable to open a because of b because of c"), "unable to open a\r\nbecause of b\r\nbecause of c");
  EXPECT_EQ(split_error("x; y"), "x\r\ny");
  EXPECT_EQ(split_error("plain"), "plain");
  EXPECT_EQ(split_error("a and unix error is 5"), "a\r\nand unix error is 5");
}

TEST(PureVirtual, Throws) {
  try {
    runtime::pure::virtual_call::exception("read");
    FAIL();
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_STREQ(e.what(), "pure virtual `read' called");
  }
}

}  // namespace
