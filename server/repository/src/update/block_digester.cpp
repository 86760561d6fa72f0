#include "update/block_digester.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>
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
  // Room for the whole of a short file at once; a long one takes a chunk's buffer with its
  // first run.
  if (size <= k_chunk) stream->chunk_.reserve(static_cast<std::size_t>(size));
  return stream;
}

std::vector<char> block_digester_t::take_buffer() {
  std::vector<char> buffer;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!kept_.empty()) {
      buffer.swap(kept_.back());
      kept_.pop_back();
    }
  }
  buffer.reserve(k_chunk);
  return buffer;
}

void block_digester_t::queue(item_t item) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!thread_.joinable() && !threadless_) {
    // Room for every buffer the thread keeps: keeping one never allocates there.
    kept_.reserve(k_kept_buffers);
    try {
      thread_ = std::thread([this] { work(); });
      ::pthread_setname_np(thread_.native_handle(), "kst-digests");
    } catch (const std::system_error&) {
      // No thread to be had: the transfers digest their chunks themselves from now on.
      threadless_ = true;
    }
  }
  if (threadless_) {
    guard.unlock();
    feed(item);
    guard.lock();
    settle(item);
    guard.unlock();
    return;  // the stream, and a buffer not kept, go with the lock released
  }
  // A chunk may go beyond the bound when nothing else waits: one is always taken.
  if (queued_bytes_ != 0 && queued_bytes_ + item.bytes.size() > k_max_queued) {
    ++room_waiters_;
    room_.wait(guard, [this] { return queued_bytes_ <= k_max_queued / 2; });
    --room_waiters_;
  }
  queued_bytes_ += item.bytes.size();
  items_.push_back(std::move(item));
  const bool wake = idle_;
  guard.unlock();
  if (wake) work_.notify_one();
}

void block_digester_t::work() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (items_.empty()) {
      idle_ = true;
      work_.wait(guard, [this] { return stopping_ || !items_.empty(); });
      if (items_.empty()) return;
      idle_ = false;
    }
    item_t item = std::move(items_.front());
    items_.pop_front();
    guard.unlock();
    feed(item);
    guard.lock();
    if (!item.bytes.empty()) {
      queued_bytes_ -= item.bytes.size();
      if (room_waiters_ != 0 && queued_bytes_ <= k_max_queued / 2) room_.notify_all();
    }
    settle(item);
    // The stream, and a buffer not kept, go with the lock released.
    guard.unlock();
    item = item_t();
    guard.lock();
  }
}

void block_digester_t::feed(item_t& item) noexcept {
  stream_t& stream = *item.stream;
  const bool end = item.bytes.empty();
  // A digest that cannot be taken (no MD5 to be had, no memory) is the stream's failure, which
  // its check raises; the other streams go on.
  if (!stream.failure_) {
    try {
      if (!stream.md5_) stream.md5_.emplace();
      if (end) {
        stream.result_ = stream.md5_->finalize().hex_digest();
      } else {
        stream.md5_->feed(runtime::lstr_t(item.bytes.data(), static_cast<std::uint32_t>(item.bytes.size())));
      }
    } catch (...) {
      stream.failure_ = std::current_exception();
    }
  }
  if (end) stream.md5_.reset();
}

void block_digester_t::settle(item_t& item) noexcept {
  if (item.bytes.empty()) {
    item.stream->done_ = true;
    ended_.notify_all();
  } else if (kept_.size() < k_kept_buffers && item.bytes.capacity() >= k_chunk) {
    item.bytes.clear();
    kept_.push_back(std::move(item.bytes));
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
  // Whole chunks go to the thread, each in a buffer of its own.
  while (length != 0) {
    if (chunk_.capacity() == 0) chunk_ = owner_.take_buffer();
    const std::size_t part = std::min(length, k_chunk - chunk_.size());
    chunk_.insert(chunk_.end(), data, data + part);
    data += part;
    length -= part;
    if (chunk_.size() == k_chunk) flush();
  }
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
  if (failure_) std::rethrow_exception(failure_);
  return result_;
}

}  // namespace server::repository::utils
