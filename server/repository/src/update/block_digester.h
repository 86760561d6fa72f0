// The digests of download files, taken of the bytes as the writer puts them into the file: the
// file is not read again for its check.
//
// The transfer opens a stream per file, hands each run of bytes over once it is in the file
// (put) and closes the stream when the transfer has ended, however it ended (end). The check
// then asks for the digest (digest). A file of up to k_chunk bytes is held until then and
// digested by the check; the runs of a longer one go, a chunk at a time, to a thread of their
// own while the transfer goes on, and the check waits for the last of them. A file that got
// runs anywhere but right after the ones before (a resumed or rewritten download), or that
// holds more than what was put, has no digest from its stream: its check reads it.
//
// The chunks of long files are gathered in buffers the digester keeps: the thread hands each
// buffer back once digested, and the stream's next chunk goes into one of them. A transfer
// that finds the queue full waits until the thread has digested half of it, so that the thread
// has chunks in hand while the transfer fills the next ones and the two wake each other every
// few chunks, not at each.
//
// A digester whose thread cannot be started digests the chunks on the transfers' threads as
// they are handed over, from then on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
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

  // The runs of a long file go to the thread in chunks of this size, and a transfer waits
  // while so many bytes wait there.
  static constexpr std::size_t k_chunk = std::size_t(256) << 10;
  static constexpr std::size_t k_max_queued = std::size_t(1) << 20;
  // The buffers kept: as many as may be queued, and the one a stream fills meanwhile.
  static constexpr std::size_t k_kept_buffers = k_max_queued / k_chunk + 1;

  block_digester_t() = default;
  // Digests what is queued, then stops its thread.
  ~block_digester_t();
  block_digester_t(const block_digester_t&) = delete;
  block_digester_t& operator=(const block_digester_t&) = delete;

  // A stream for the next file, expected to be `size` bytes long; the digester must outlive the
  // stream's use.
  std::shared_ptr<stream_t> open(std::uint64_t size);

 private:
  struct item_t {
    std::shared_ptr<stream_t> stream;
    std::vector<char> bytes;  // none: the stream's end
  };

  // An empty buffer with room for a chunk: a kept one when there is one.
  std::vector<char> take_buffer();
  void queue(item_t item);
  void work();
  // Digests an item into its stream, without the lock.
  void feed(item_t& item) noexcept;
  // Under the lock, once the item is digested: ends its stream, or keeps its buffer.
  void settle(item_t& item) noexcept;

  std::mutex lock_;
  std::condition_variable work_;   // an item queued, or the end
  std::condition_variable room_;   // half of the queue digested
  std::condition_variable ended_;  // a stream's end digested
  std::deque<item_t> items_;
  std::vector<std::vector<char>> kept_;  // digested chunks' buffers, emptied
  std::size_t queued_bytes_ = 0;         // of the items queued or being digested
  bool idle_ = false;                    // the thread waits for work
  std::size_t room_waiters_ = 0;         // transfers waiting in queue()
  bool stopping_ = false;
  bool threadless_ = false;  // the thread could not be started
  std::thread thread_;       // started by the first item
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
  // After end(), on another thread as well: the lower-case hexadecimal MD5 of the file, `size`
  // bytes long, when the runs put were its bytes from the first to the last; none otherwise.
  // Raises what made the digest fail (a hash_exception when no MD5 context can be had), on
  // this thread as on the digests'. Once only.
  std::optional<std::string> digest(std::uint64_t size);

 private:
  friend class block_digester_t;

  // Hands the runs gathered so far to the thread.
  void flush();

  block_digester_t& owner_;
  // The transfer's thread until end().
  std::uint64_t next_ = 0;  // where the next run must go
  bool broken_ = false;
  bool sent_ = false;        // runs went to the thread
  std::vector<char> chunk_;  // runs not sent
  // The thread's, made with the first run it digests (not on the transfer's thread unless the
  // thread could not be started); read under the owner's lock once `done_`.
  std::optional<runtime::hash::md5_t> md5_;
  std::string result_;
  std::exception_ptr failure_;  // why no digest could be taken; the runs after it are skipped
  bool done_ = false;  // under the owner's lock
};

}  // namespace server::repository::utils
