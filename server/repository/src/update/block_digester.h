// The digests of download files, taken of the bytes as the writer puts them into the file, on
// a thread of their own: the transfer and the digest go on side by side, and a file is not read
// again for its check.
//
// The transfer opens a stream per file, hands each run of bytes over once it is in the file
// (put) and closes the stream when the transfer has ended, however it ended (end). The check
// then asks for the digest (digest), which waits for the runs still queued. A file that got
// runs anywhere but right after the ones before (a resumed or rewritten download), or that
// holds more than what was put, has no digest from its stream: its check reads it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/hash/digest.h"

namespace server::repository::utils {

class block_digester_t {
 public:
  class stream_t;

  // The runs queued and not digested yet that make put() wait: what a transfer may be ahead of
  // its digest. Runs are queued in chunks of about k_chunk bytes.
  static constexpr std::size_t k_max_queued = std::size_t(1) << 20;
  static constexpr std::size_t k_chunk = std::size_t(256) << 10;

  block_digester_t();
  // Digests what is queued, then stops its thread.
  ~block_digester_t();
  block_digester_t(const block_digester_t&) = delete;
  block_digester_t& operator=(const block_digester_t&) = delete;

  // A stream for the next file; the digester must outlive the stream's use.
  std::shared_ptr<stream_t> open();

 private:
  struct item_t {
    std::shared_ptr<stream_t> stream;
    std::vector<char> bytes;  // none: the stream's end
  };

  void queue(item_t item);
  void work();

  std::mutex lock_;
  std::condition_variable changed_;  // an item queued or digested, or the end
  std::deque<item_t> items_;
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

class block_digester_t::stream_t : public std::enable_shared_from_this<stream_t> {
 public:
  explicit stream_t(block_digester_t& owner) : owner_(owner) {}
  stream_t(const stream_t&) = delete;
  stream_t& operator=(const stream_t&) = delete;

  // The transfer's thread: the run of bytes that went into the file at `at` (copied).
  void put(const char* data, std::size_t length, std::uint64_t at);
  // The transfer's thread: no more runs. Once only.
  void end();
  // After end(): the lower-case hexadecimal MD5 of the file, `size` bytes long, when the runs
  // put were its bytes from the first to the last; none otherwise.
  std::optional<std::string> digest(std::uint64_t size);

 private:
  friend class block_digester_t;

  // Queues the runs gathered so far.
  void flush();

  block_digester_t& owner_;
  // The transfer's thread.
  std::uint64_t next_ = 0;  // where the next run must go
  bool broken_ = false;
  std::vector<char> chunk_;  // runs not queued yet
  // The digester's thread; read under the owner's lock once `ended_`.
  runtime::hash::md5_t md5_;
  std::string result_;
  bool ended_ = false;  // under the owner's lock
};

}  // namespace server::repository::utils
