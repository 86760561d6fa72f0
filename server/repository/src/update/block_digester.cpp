#include "update/block_digester.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace server::repository::utils {

block_digester_t::~block_digester_t() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<block_digester_t::stream_t> block_digester_t::open(std::uint64_t size) {
  auto stream = std::make_shared<stream_t>(*this);
  // Room for the whole of a short file, or for a chunk, at once.
  stream->chunk_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, k_chunk)));
  return stream;
}

void block_digester_t::queue(item_t item) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { work(); });
    ::pthread_setname_np(thread_.native_handle(), "kst-digests");
  }
  // A chunk may go beyond the bound when nothing else waits: one is always taken.
  room_.wait(guard, [&] { return queued_bytes_ == 0 || queued_bytes_ + item.bytes.size() <= k_max_queued; });
  queued_bytes_ += item.bytes.size();
  items_.push_back(std::move(item));
  const bool wake = idle_;
  guard.unlock();
  if (wake) work_.notify_one();
}

void block_digester_t::work() {
  std::deque<item_t> taken;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    idle_ = true;
    work_.wait(guard, [this] { return stopping_ || !items_.empty(); });
    if (items_.empty()) return;
    idle_ = false;
    taken.swap(items_);
    guard.unlock();
    std::size_t digested = 0;
    bool ended = false;
    for (item_t& item : taken) {
      stream_t& stream = *item.stream;
      if (!stream.md5_) stream.md5_.emplace();
      if (item.bytes.empty()) {
        stream.result_ = stream.md5_->finalize().hex_digest();
        stream.md5_.reset();
        ended = true;
      } else {
        stream.md5_->feed(runtime::lstr_t(item.bytes.data(), static_cast<std::uint32_t>(item.bytes.size())));
        digested += item.bytes.size();
      }
    }
    guard.lock();
    queued_bytes_ -= digested;
    for (const item_t& item : taken) {
      if (item.bytes.empty()) item.stream->done_ = true;
    }
    guard.unlock();
    // The streams and their chunks go with the lock released.
    taken.clear();
    if (digested != 0) room_.notify_all();
    if (ended) ended_.notify_all();
    guard.lock();
  }
}

void block_digester_t::stream_t::put(const char* data, std::size_t length, std::uint64_t at) {
  if (broken_ || length == 0) return;
  if (at != next_) {
    broken_ = true;
    chunk_.clear();
    return;
  }
  next_ += length;
  chunk_.insert(chunk_.end(), data, data + length);
  if (chunk_.size() < k_chunk) return;
  flush();
  // A file this long goes on in whole chunks.
  chunk_.reserve(k_chunk);
}

void block_digester_t::stream_t::end() {
  if (!sent_) return;
  flush();
  owner_.queue({shared_from_this(), {}});
}

void block_digester_t::stream_t::flush() {
  if (chunk_.empty()) return;
  sent_ = true;
  std::vector<char> full;
  full.swap(chunk_);
  owner_.queue({shared_from_this(), std::move(full)});
}

std::optional<std::string> block_digester_t::stream_t::digest(std::uint64_t size) {
  if (broken_ || next_ != size) return std::nullopt;
  if (!sent_) {
    // A short file: all of it is at hand.
    runtime::hash::md5_t md5;
    md5.feed(runtime::lstr_t(chunk_.data(), static_cast<std::uint32_t>(chunk_.size())));
    std::vector<char>().swap(chunk_);
    return std::string(md5.finalize().hex_digest());
  }
  std::unique_lock<std::mutex> guard(owner_.lock_);
  owner_.ended_.wait(guard, [this] { return done_; });
  return result_;
}

}  // namespace server::repository::utils
