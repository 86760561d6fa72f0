#include "revision/listing_proof.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/hash/digest.h"
#include "runtime/text/lstr.h"
#include "revision/listing_file.h"
#include "utils/raw_files.h"

namespace server::repository {
namespace {

std::int64_t nanoseconds(const timespec& t) noexcept {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The earliest change time a write from now on can give a file: file times come from the
// coarse clock, or lie at most a tick ahead of it; `settled` is that time less two ticks.
std::int64_t settled_before_now() noexcept {
  timespec now{};
  timespec tick{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) tick.tv_nsec = 10000000;
  return nanoseconds(now) - 2 * std::max<std::int64_t>(nanoseconds(tick), 1000000);
}

}  // namespace

listing_proof_t::listing_proof_t(std::string file, gost_keys_t keys) : file_(std::move(file)), keys_(std::move(keys)) {
  try {
    thread_ = std::thread([this] { read(); });
  } catch (const std::system_error&) {
    // No thread: the check reads the file itself.
  }
}

listing_proof_t::~listing_proof_t() { wait(); }

void listing_proof_t::read() noexcept {
  try {
    const std::int64_t settled = settled_before_now();
    const utils::read_only_file_t opened(file_);
    if (!opened.is_open()) return;
    const int fd = opened.fd();
    const std::optional<file_digests::identity_t> before = file_digests::identity_t::of_open(fd);
    if (!before) return;
    // A file changed so lately could change again and keep its times.
    if (before->ctime_ns >= settled || before->mtime_ns >= settled) return;
    const auto size = static_cast<std::size_t>(before->size);
    if (size < k_signature_trailer) return;

    runtime::hash::gost_t gost;
    runtime::hash::sha256_t whole;
    std::string trailer;
    const auto each = [&](runtime::lstr_t piece, runtime::lstr_t body) {
      whole.feed(piece);
      gost.feed(body);
    };
    if (!read_listing_file(fd, size, k_signature_trailer, each, trailer)) return;
    if (file_digests::identity_t::of_open(fd) != before) return;
    unsigned digest[8];
    gost.finalize();
    gost.copy_to(digest);
    try {
      utils::verify_sign_digest(digest, trailer.data(), keys_);
      signature_ = true;
    } catch (const std::exception&) {
      signature_ = false;
    }
    whole_ = whole.finalize().hex_digest();
    identity_ = *before;
    read_ = true;
  } catch (...) {
    read_ = false;
  }
}

void listing_proof_t::wait() {
  if (thread_.joinable()) thread_.join();
}

bool listing_proof_t::take(const file_digests::identity_t& identity, bool& signature, std::string& whole) {
  wait();
  if (!same_file(identity)) return false;
  signature = signature_;
  whole = whole_;
  return true;
}

bool listing_proof_t::same_file(const file_digests::identity_t& identity) const noexcept {
  return read_ && identity == identity_;
}

}  // namespace server::repository
