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
  // A run may go beyond the bound when nothing else waits: one is always taken.
  changed_.wait(guard, [&] { return queued_bytes_ == 0 || queued_bytes_ + item.bytes.size() <= k_max_queued; });
  queued_bytes_ += item.bytes.size();
  items_.push_back(std::move(item));
  guard.unlock();
  changed_.notify_all();
}

void block_digester_t::work() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || !items_.empty(); });
    if (items_.empty()) return;
    item_t item = std::move(items_.front());
    items_.pop_front();
    guard.unlock();
    stream_t& stream = *item.stream;
    const bool last = item.bytes.empty();
    if (!last) {
      stream.md5_.feed(runtime::lstr_t(item.bytes.data(), static_cast<std::uint32_t>(item.bytes.size())));
    } else {
      stream.result_ = stream.md5_.finalize().hex_digest();
    }
    guard.lock();
    queued_bytes_ -= item.bytes.size();
    if (last) stream.ended_ = true;
    changed_.notify_all();
  }
}

void block_digester_t::stream_t::put(const char* data, std::size_t length, std::uint64_t at) {
  if (broken_ || length == 0) return;
  if (at != next_) {
    broken_ = true;
    return;
  }
  next_ += length;
  owner_.queue({shared_from_this(), std::vector<char>(data, data + length)});
}

void block_digester_t::stream_t::end() { owner_.queue({shared_from_this(), {}}); }

std::optional<std::string> block_digester_t::stream_t::digest(std::uint64_t size) {
  std::unique_lock<std::mutex> guard(owner_.lock_);
  owner_.changed_.wait(guard, [this] { return ended_; });
  if (broken_ || next_ != size) return std::nullopt;
  return result_;
}

}  // namespace server::repository::utils
