// The signature of a revision's kept state listing (".state-http"), checked on a thread of its
// own while the revision's files are scanned. What the thread found stands for the check only
// of the very file it read: the same device, inode, size and times when the check opens it and
// when it is done with it, and a last change at least two clock ticks older than the reading,
// so that any write since shows in the times.
#pragma once

#include <string>
#include <thread>

#include "server/repository/sign/verify_sign.h"
#include "cache/file_digests.h"

namespace server::repository {

class listing_proof_t {
 public:
  // Starts reading `file` and checking its signature with `keys`.
  listing_proof_t(std::string file, gost_keys_t keys);
  listing_proof_t(const listing_proof_t&) = delete;
  listing_proof_t& operator=(const listing_proof_t&) = delete;
  // Waits for the reading.
  ~listing_proof_t();

  // Waits for the reading: the keys are the caller's again.
  void wait();
  const gost_keys_t& keys() const noexcept { return keys_; }

  // Waits for the reading. True when it read the file whole, unchanged all along and changed
  // last long enough before, and `identity` is that file's: `signature` tells whether the
  // signature held and `whole` gets the digest of the whole file (listing_digest). False when
  // the reading stands for nothing.
  bool take(const file_digests::identity_t& identity, bool& signature, std::string& whole);
  // True when `identity` is the identity of the file the reading stands for.
  bool same_file(const file_digests::identity_t& identity) const noexcept;

 private:
  void read() noexcept;

  const std::string file_;
  const gost_keys_t keys_;
  // Written by the reading thread; read once it is joined.
  bool read_ = false;
  file_digests::identity_t identity_;
  bool signature_ = false;
  std::string whole_;
  std::thread thread_;  // last: started once the members above are made
};

}  // namespace server::repository
