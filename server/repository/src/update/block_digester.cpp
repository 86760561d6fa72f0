#include "update/block_digester.h"

#include <pthread.h>

#include <utility>

namespace server::repository::utils {

block_digester_t::block_digester_t() {
  thread_ = std::thread([this] { work(); });
  ::pthread_setname_np(thread_.native_handle(), "kst-digests");
}

block_digester_t::~block_digester_t() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::shared_ptr<block_digester_t::stream_t> block_digester_t::open() { return std::make_shared<stream_t>(*this); }

void block_digester_t::queue(item_t item) {
  std::unique_lock<std::mutex> guard(lock_);
  // A chunk may go beyond the bound when nothing else waits: one is always taken.
  changed_.wait(guard, [&] { return queued_bytes_ == 0 || queued_bytes_ + item.bytes.size() <= k_max_queued; });
  const bool idle = items_.empty();
  queued_bytes_ += item.bytes.size();
  items_.push_back(std::move(item));
  guard.unlock();
  // The digester sleeps only when there was nothing to do.
  if (idle) changed_.notify_all();
}

void block_digester_t::work() {
  std::deque<item_t> taken;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || !items_.empty(); });
    if (items_.empty()) return;
    taken.swap(items_);
    guard.unlock();
    std::size_t digested = 0;
    std::vector<stream_t*> ended;
    for (item_t& item : taken) {
      stream_t& stream = *item.stream;
      if (item.bytes.empty()) {
        stream.result_ = stream.md5_.finalize().hex_digest();
        ended.push_back(&stream);
      } else {
        stream.md5_.feed(runtime::lstr_t(item.bytes.data(), static_cast<std::uint32_t>(item.bytes.size())));
        digested += item.bytes.size();
      }
    }
    guard.lock();
    queued_bytes_ -= digested;
    for (stream_t* stream : ended) stream->ended_ = true;
    // The streams (and the chunks) go with the lock released.
    guard.unlock();
    taken.clear();
    changed_.notify_all();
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
  flush();
  owner_.queue({shared_from_this(), {}});
}

void block_digester_t::stream_t::flush() {
  if (chunk_.empty()) return;
  std::vector<char> full;
  full.swap(chunk_);
  owner_.queue({shared_from_this(), std::move(full)});
}

std::optional<std::string> block_digester_t::stream_t::digest(std::uint64_t size) {
  std::unique_lock<std::mutex> guard(owner_.lock_);
  owner_.changed_.wait(guard, [this] { return ended_; });
  if (broken_ || next_ != size) return std::nullopt;
  return result_;
}

}  // namespace server::repository::utils
