// The signature of a kept listing checked on a thread of its own: what it found stands only for
// the file it read, unchanged, and changed last long enough before the reading.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "revision/listing_proof.h"
#include "server/repository/state/state_listing.h"
#include "temp_dir.h"
#include "testnet.h"

namespace server::repository {
namespace {

namespace upn = kst_testing::upn;

// Long enough for a file written before to count as settled (two ticks of the coarse clock).
void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

file_digests::identity_t status_of(const std::string& path) {
  const std::optional<file_digests::identity_t> identity = file_digests::identity_t::of(path);
  EXPECT_TRUE(identity.has_value());
  return identity.value_or(file_digests::identity_t{});
}

class ListingProof : public ::testing::Test {
 protected:
  ListingProof() {
    key_.save_public(etc_ / "update.upub");
    keys_ = utils::load_gost_keys(etc_.path());
  }

  kst_testing::temp_dir_t dir_{"kst-proof"};
  kst_testing::temp_dir_t etc_{"kst-etc"};
  upn::key_t key_;
  gost_keys_t keys_;
  const std::string text_ = "12020210401000000\nd41d8cd98f00b204e9800998ecf8427e 0 a.txt\n";
};

TEST_F(ListingProof, StandsForTheSettledFileItRead) {
  upn::key_t stranger;
  const std::string good = dir_ / "good";
  const std::string foreign = dir_ / "foreign";
  // Signatures are drawn anew each time: the text is signed once.
  const std::string signed_text = key_.sign(text_);
  kst_testing::write_file(good, signed_text);
  kst_testing::write_file(foreign, stranger.sign(text_));
  let_settle();

  bool signature = false;
  std::string whole;
  listing_proof_t proof(good, keys_);
  ASSERT_TRUE(proof.take(status_of(good), signature, whole));
  EXPECT_TRUE(signature);
  EXPECT_EQ(whole, utils::listing_digest(signed_text));
  // Another file's status is not the one read.
  EXPECT_FALSE(proof.take(status_of(foreign), signature, whole));

  listing_proof_t refused(foreign, keys_);
  ASSERT_TRUE(refused.take(status_of(foreign), signature, whole));
  EXPECT_FALSE(signature);

  // Written over after the reading, with the same bytes even: no longer the file read.
  kst_testing::write_file(good, signed_text);
  EXPECT_FALSE(proof.same_file(status_of(good)));
  EXPECT_FALSE(proof.take(status_of(good), signature, whole));
}

TEST_F(ListingProof, AFileChangedLatelyOrNotThereStandsForNothing) {
  // A time that is not older than the reading, whenever the reading comes: an hour ahead.
  const std::string fresh = dir_ / "fresh";
  kst_testing::write_file(fresh, key_.sign(text_));
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
  bool signature = false;
  std::string whole;
  listing_proof_t proof(fresh, keys_);
  EXPECT_FALSE(proof.take(status_of(fresh), signature, whole));

  const std::string missing = dir_ / "missing";
  listing_proof_t nothing(missing, keys_);
  const file_digests::identity_t none{};
  EXPECT_FALSE(nothing.take(none, signature, whole));

  // Too short to hold a signature.
  const std::string short_file = dir_ / "short";
  kst_testing::write_file(short_file, "x");
  let_settle();
  listing_proof_t too_short(short_file, keys_);
  EXPECT_FALSE(too_short.take(status_of(short_file), signature, whole));
}

}  // namespace
}  // namespace server::repository
