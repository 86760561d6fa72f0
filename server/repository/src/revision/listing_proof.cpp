#include "revision/listing_proof.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include "runtime/hash/digest.h"
#include "runtime/text/lstr.h"

namespace server::repository {
namespace {

// The signature trailer of a listing of the update network; the listing is read this many
// bytes at a time.
constexpr std::size_t k_signature_trailer = 192;
constexpr std::size_t k_piece = std::size_t(1) << 16;

std::int64_t nanoseconds(const timespec& t) noexcept {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool same_status(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         nanoseconds(a.st_mtim) == nanoseconds(b.st_mtim) && nanoseconds(a.st_ctim) == nanoseconds(b.st_ctim);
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
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    struct closer_t {
      int fd;
      ~closer_t() { ::close(fd); }
    } closer{fd};
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return;
    // A file changed so lately could change again and keep its times.
    if (nanoseconds(before.st_ctim) >= settled || nanoseconds(before.st_mtim) >= settled) return;
    const auto size = static_cast<std::size_t>(before.st_size);
    if (size < k_signature_trailer) return;
    const std::size_t body = size - k_signature_trailer;

    runtime::hash::gost_t gost;
    runtime::hash::sha256_t whole;
    std::string piece(k_piece, '\0');
    std::string trailer;
    for (std::size_t at = 0; at < size;) {
      const ssize_t got = ::pread(fd, piece.data(), std::min(piece.size(), size - at), static_cast<off_t>(at));
      if (got <= 0) return;
      const runtime::lstr_t read(piece.data(), static_cast<std::uint32_t>(got));
      whole.feed(read);
      const std::size_t in_body = at < body ? std::min<std::size_t>(read.length, body - at) : 0;
      gost.feed(runtime::lstr_t(read.data, static_cast<std::uint32_t>(in_body)));
      trailer.append(read.data + in_body, read.length - in_body);
      at += read.length;
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !same_status(before, after)) return;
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
    status_ = before;
    read_ = true;
  } catch (...) {
    read_ = false;
  }
}

void listing_proof_t::wait() {
  if (thread_.joinable()) thread_.join();
}

bool listing_proof_t::take(const struct stat& status, bool& signature, std::string& whole) {
  wait();
  if (!same_file(status)) return false;
  signature = signature_;
  whole = whole_;
  return true;
}

bool listing_proof_t::same_file(const struct stat& status) const noexcept {
  return read_ && same_status(status, status_);
}

}  // namespace server::repository
