/*
 * Tests the win::security functions on a POSIX host. sid builds binary SIDs byte by byte, which
 * sid_to_str and format_SID_pair turn into text or reject. get_owner gives "user:group" names for
 * the current process, for an open file descriptor passed as a handle, and for a child from
 * start_process. The admin checks must agree with whether the effective uid is 0.
 */
#include "runtime/security/win_security.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "fs/fixture.h"
#include "runtime/system/process.h"

namespace {

// Layout: revision, sub-authority count, the authority in six big-endian bytes, then each
// sub-authority in four little-endian bytes; sid(1, 5, {32, 544}) gives 01 02 00 00 00 00 00 05 20
// 00 00 00 20 02 00 00.
std::vector<unsigned char> sid(std::uint8_t revision, std::uint64_t authority, std::vector<std::uint32_t> subs) {
  std::vector<unsigned char> out = {revision, static_cast<unsigned char>(subs.size())};
  for (int i = 5; i >= 0; --i) out.push_back(static_cast<unsigned char>(authority >> (8 * i)));
  for (std::uint32_t s : subs)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(s >> (8 * i)));
  return out;
}

// Falls back to the numeric id when no passwd or group entry exists, so the expected text is
// defined even for ids without names.
std::string owner_names(uid_t uid, gid_t gid) {
  const passwd* pw = getpwuid(uid);
  const group* gr = getgrgid(gid);
  return (pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid)) + ":" +
         (gr != nullptr ? std::string(gr->gr_name) : std::to_string(gid));
}

TEST(Security, SidTexts) {
  auto admins = sid(1, 5, {32, 544});
  EXPECT_EQ(win::security::sid_to_str(admins.data()), "S-1-5-32-544");
  // An authority of 2^40 prints as 0x and twelve hex digits rather than in decimal.
  auto wide = sid(1, std::uint64_t(1) << 40, {7});
  EXPECT_EQ(win::security::sid_to_str(wide.data()), "S-1-0x010000000000-7");
  auto revision2 = sid(2, 5, {32});
  // Revision 2, sixteen sub-authorities and a null pointer each yield an empty string.
  EXPECT_EQ(win::security::sid_to_str(revision2.data()), "");
  auto too_many = sid(1, 5, std::vector<std::uint32_t>(16, 1));
  EXPECT_EQ(win::security::sid_to_str(too_many.data()), "");
  EXPECT_EQ(win::security::sid_to_str(nullptr), "");

  auto user = sid(1, 5, {21, 1, 2, 3, 1001});
  auto users = sid(1, 5, {32, 545});
  // The colon appears only when both SIDs are given; a null one is simply left out.
  EXPECT_EQ(win::security::format_SID_pair(nullptr, nullptr), "");
  EXPECT_EQ(win::security::format_SID_pair(nullptr, users.data()), "S-1-5-32-545");
  EXPECT_EQ(win::security::format_SID_pair(user.data(), nullptr), "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(win::security::format_SID_pair(user.data(), users.data()), "S-1-5-21-1-2-3-1001:S-1-5-32-545");
}

class Owners : public kst_test::scratch {};

TEST_F(Owners, OfFilesAndOfTheProcess) {
  EXPECT_EQ(win::security::get_owner(win::security::current_process(), 1), owner_names(geteuid(), getegid()));
  put(at("f"), "x");
  const int fd = open(at("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The descriptor number travels in the handle pointer; these calls pass 1 for process handles
  // and 0 for this file handle.
  void* handle = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
  EXPECT_EQ(win::security::get_owner(handle, 0), owner_names(geteuid(), getegid()));
  close(fd);
  // After close the number names no open file, so the same call now returns an empty string.
  EXPECT_EQ(win::security::get_owner(handle, 0), "");
}

TEST(Security, AdministratorsAndPrivileges) {
  EXPECT_EQ(win::security::process_has_admin_rights(win::security::current_process()), geteuid() == 0);
  EXPECT_EQ(win::security::token_has_admin_rights(win::security::current_process()), geteuid() == 0);
  EXPECT_FALSE(win::security::process_has_admin_rights(nullptr));

  // A started process: its owner and rights are those of its effective user.
  void* child = nullptr;
  unsigned long pid = 0;
  // sleep 5 keeps the child alive while its owner and rights are read; it is then killed and
  // waited for before its handle is closed.
  ASSERT_TRUE(start_process<char>("/bin/sleep", "5", 0, &pid, &child));
  EXPECT_EQ(win::security::get_owner(child, 1), owner_names(geteuid(), getegid()));
  EXPECT_EQ(win::security::process_has_admin_rights(child), geteuid() == 0);
  kill(static_cast<pid_t>(pid), SIGKILL);
  runtime::process::wait(child, runtime::process::INFINITE);
  runtime::process::close(child);
  EXPECT_NO_THROW(win::security::enable_priviledge("SeManageVolumePrivilege"));
}

}  // namespace
