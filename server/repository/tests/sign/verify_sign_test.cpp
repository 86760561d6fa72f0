#include "server/repository/sign/verify_sign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "runtime/exceptions/kinds.h"
#include "log_lines.h"
#include "runtime/fs/file_ops.h"
#include "temp_dir.h"
#include "testnet.h"

namespace server::repository::utils {
namespace {

namespace upn = kst_testing::upn;

// Public keys as the program holds them: loaded from ".upub" files.
gost_keys_t public_keys(const kst_testing::temp_dir_t& dir, std::initializer_list<const upn::key_t*> keys) {
  int n = 0;
  for (const upn::key_t* key : keys) key->save_public(dir / ("k" + std::to_string(n++) + ".upub"));
  return load_gost_keys(dir.path());
}

std::string refusal(std::string text, const gost_keys_t& keys) {
  try {
    verify_sign(text, keys);
  } catch (const exceptions_namespace::parse_exception::shell& e) {
    return e.what();
  }
  return "accepted";
}

class VerifySign : public ::testing::Test {
 protected:
  upn::key_t first_, second_;
  kst_testing::temp_dir_t dir_;
  const gost_keys_t keys_ = public_keys(dir_, {&first_, &second_});
};

TEST_F(VerifySign, AcceptsAnyKeyOfTheListAndStripsTheTrailerExactly) {
  ASSERT_EQ(keys_.size(), 2u);
  for (const upn::key_t* key : {&first_, &second_}) {
    std::string text = key->sign("12020210331000000\n");
    verify_sign(text, keys_);
    EXPECT_EQ(text, "12020210331000000\n");  // a line end before the trailer is data
  }
  // Exactly a trailer: the signed data is empty.
  std::string empty = first_.sign("");
  ASSERT_EQ(empty.size(), 192u);
  verify_sign(empty, keys_);
  EXPECT_EQ(empty, "");
  // Digits of either case.
  std::string lower = second_.sign("products");
  std::transform(lower.begin() + 8, lower.end(), lower.begin() + 8, ::tolower);
  verify_sign(lower, keys_);
  EXPECT_EQ(lower, "products");
}

TEST_F(VerifySign, RefusesEveryBrokenVariant) {
  const std::string data = "10-kstbases\n20-kstagent\n";
  EXPECT_EQ(refusal(upn::signed_text(data, first_, upn::fault_t::changed_byte), keys_), "incorrect signature");
  EXPECT_EQ(refusal(upn::signed_text(data, first_, upn::fault_t::other_key), keys_), "incorrect signature");
  EXPECT_EQ(refusal(upn::signed_text(data, first_, upn::fault_t::no_trailer), keys_), "incorrect size of sign");
  EXPECT_EQ(refusal(upn::signed_text(data + std::string(200, 'a'), first_, upn::fault_t::no_trailer), keys_),
            "incorrect signature");
  EXPECT_EQ(refusal(first_.sign(data) + "\n", keys_), "incorrect signature");  // a line end after the trailer
  // A digest that matches, a signature that does not: s changed in its last digit.
  std::string bad_s = first_.sign(data);
  bad_s.back() = bad_s.back() == '0' ? '1' : '0';
  EXPECT_EQ(refusal(bad_s, keys_), "incorrect signature");
  // The size is tested first, then the keys.
  EXPECT_EQ(refusal(std::string(191, '0'), gost_keys_t()), "incorrect size of sign");
  EXPECT_EQ(refusal(first_.sign(data), gost_keys_t()), "no GOST keys");
  EXPECT_EQ(refusal(first_.sign(data), public_keys(kst_testing::temp_dir_t(), {})), "no GOST keys");

  // A trailer digit that is not hexadecimal is the number conversion's own error.
  std::string not_hex = first_.sign(data);
  not_hex[data.size() + 3] = 'x';
  EXPECT_THROW(verify_sign(not_hex, keys_), exceptions_namespace::number_format_exception::shell);

  // After a failure the string is as it was; the view has been shortened.
  std::string text = upn::signed_text(data, first_, upn::fault_t::other_key);
  const std::string before = text;
  EXPECT_ANY_THROW(verify_sign(text, keys_));
  EXPECT_EQ(text, before);
  runtime::lstr_t view(text);
  EXPECT_ANY_THROW(verify_sign(view, keys_));
  EXPECT_EQ(view.length, data.size());
}

TEST(LoadGostKeys, ReadsUpubFilesInListingOrderAndSkipsBadOnes) {
  kst_testing::temp_dir_t dir;
  const upn::key_t a, b;
  a.save_public(dir / "a.upub");
  b.save_public(dir / "B.UPUB");
  a.save_public(dir / "c.pub");
  runtime::file::create_path(dir / "d.upub", 0755);
  kst_testing::write_file(dir / "e.upub", "; Kestrel (R) Public key file\nbroken\n");
  const gost_keys_t keys = load_gost_keys(dir.path());
  ASSERT_EQ(keys.size(), 2u);
  // Listing order: "B.UPUB" before "a.upub".
  std::string text = b.sign("x");
  EXPECT_NO_THROW(verify_sign(text, gost_keys_t{keys[0]}));
  text = a.sign("x");
  EXPECT_NO_THROW(verify_sign(text, gost_keys_t{keys[1]}));
  EXPECT_TRUE(load_gost_keys(dir / "missing").empty());
}

// Keys that are there but cannot be listed, as when the process has run out of descriptors, are
// not taken for missing ones: the log says why.
TEST(LoadGostKeys, ADirectoryThatCannotBeListedIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors while none is left";
#endif
  kst_testing::temp_dir_t dir;
  upn::key_t().save_public(dir / "a.upub");
  testing::log_lines_t lines("CRIT,Repository:ERROR");
  EXPECT_TRUE(load_gost_keys(dir / "missing").empty());
  EXPECT_TRUE(lines.take().empty());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  const int error = errno;
  const bool none = load_gost_keys(dir.path()).empty();
  for (const int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(error, EMFILE);

  EXPECT_TRUE(none);
  const std::vector<std::string> logged = lines.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "ERR Unable to load update pub keys because of unable to open directory \"" + dir.path() +
                           "\" because of too many open files (errno=24) (Win32: the system cannot open the file "
                           "(code=4))");
}

}  // namespace
}  // namespace server::repository::utils
