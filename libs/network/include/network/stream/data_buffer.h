// Data buffers: the payload of the stream data sockets.
//
// A producer wraps what it sends (a copy of some bytes, a string, a block, a received network
// buffer, a file, a queue of requests, a function or an event to mark a point in the send
// order, or another buffer to encrypt) into a buffer and queues its handle on a socket. The
// socket pulls the payload out block by block with next() until an empty block (a null handle
// or length 0) ends the buffer, writes each block and releases it. Received data reaches the
// application as a buffer of the same family.
//
//   network::stream::shared_data d = network::stream::data_buffer::create_from_file(path);
//   for (network::stream::data_block b = d->next(); b && b->length != 0; b = d->next())
//     write(b->data, b->length);   // the block keeps its bytes alive until it is released
//
// A buffer has no lock: it is made on one thread and then used by one consumer at a time.
// Blocks may be released on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "runtime/text/lstr.h"

namespace runtime::syncers {
class event;
}

namespace network {

class request_queue;

namespace ip {
namespace detail {
class buffer_base;
}
using sh_buffer = std::shared_ptr<detail::buffer_base>;
}  // namespace ip

namespace tls {
class engine;
}

namespace stream {

class basic_block;
class data_buffer;
using data_block = std::shared_ptr<basic_block>;
using shared_data = std::shared_ptr<data_buffer>;

// A view of bytes that the block keeps alive by what its kind holds; the view never frees them.
// A consumer may advance the view while it writes the bytes.
class basic_block : public runtime::lstr_t {
 public:
  basic_block() noexcept = default;
  explicit basic_block(const runtime::lstr_t& bytes) noexcept : runtime::lstr_t(bytes) {}
  virtual ~basic_block();
  basic_block(const basic_block&) = delete;
  basic_block& operator=(const basic_block&) = delete;

  // The consumer tells the block that every one of its bytes has been written. A block of a
  // request queue reports its request as sent then, and only then; other kinds ignore it.
  virtual void written() noexcept;

  // A block viewing `bytes` that keeps `owner` (and so the bytes it holds) alive.
  static data_block create(shared_data&& owner, const runtime::lstr_t& bytes);
  // A new block of length 0 with a null pointer: the end of a buffer.
  static data_block empty();
};

// The abstract buffer. Every kind is made by the factories below, object and handle in one
// allocation.
class data_buffer : public std::enable_shared_from_this<data_buffer> {
 public:
  virtual ~data_buffer();
  data_buffer(const data_buffer&) = delete;
  data_buffer& operator=(const data_buffer&) = delete;

  // The next block of payload; an empty block when there is none left (and again after that).
  virtual data_block next() = 0;
  // Hands the payload out again from the first block.
  virtual void seek_start() = 0;
  // The whole payload in bytes, however much has been handed out (low 32 bits).
  virtual std::uint32_t size() const = 0;
  // True for the kinds without payload that mark a point in the send order: a socket asks
  // them for a block only once everything queued before them has been written.
  virtual bool is_signal() const;
  // A readable form of the payload for diagnostics, at most `limit` bytes (0: no limit).
  virtual void describe(std::string& out, unsigned limit) const = 0;

  // A copy of the bytes, in one block.
  static shared_data create(const runtime::lstr_t& bytes);
  // The string taken over (left empty), in one block.
  static shared_data take(std::string&& text);
  // The block, handed out once.
  static shared_data take(data_block&& block);
  // The bytes of a network buffer (taken over or shared), in one block.
  static shared_data create(ip::sh_buffer&& buffer);
  static shared_data create(const ip::sh_buffer& buffer);
  // The file, opened at once, in blocks of at most 8192 bytes; open_io_error_exception "unable
  // to open file \"%s\" because of %s" when it cannot be opened.
  static shared_data create_from_file(const std::string& path);
  // One block per non-empty request of the queue (taken over). The buffer completes the
  // requests when it is destroyed: sent for each request whose block the consumer reported
  // written (or that was empty and skipped), not sent for the others.
  static shared_data take(request_queue&& queue);
  // The requests, then `done` runs once, as the buffer hands out its end; an empty function
  // gives the plain request buffer.
  static shared_data take(request_queue&& queue, std::function<void()>&& done);
  static shared_data take(request_queue&& queue, const std::function<void()>& done);
  // No payload: the function runs once when a socket reaches the buffer in its send order; a
  // buffer dropped before that never runs it.
  static shared_data create(std::function<void()>&& signal);
  static shared_data create(const std::function<void()>& signal);
  // No payload: the event (not empty) is signalled when the buffer is destroyed, reached or not.
  static shared_data create(const std::shared_ptr<runtime::syncers::event>& event);
  // The TLS records of `data`, encrypted block by block through the engine as they are asked
  // for. Size, signal kind and description are those of `data`. Neither handle may be empty.
  static shared_data wrap_ssl(const std::shared_ptr<tls::engine>& engine, shared_data&& data);
  static shared_data wrap_ssl(const std::shared_ptr<tls::engine>& engine, const shared_data& data);

 protected:
  data_buffer() noexcept;
  // Whether statistics were on when the buffer was made: its counters change then, at its
  // making and at its end, and never otherwise.
  bool counted() const noexcept { return counted_; }

 private:
  const bool counted_;
};

// An ordered list of buffers, such as those waiting to be sent.
class data_queue : public std::list<shared_data> {
 public:
  using std::list<shared_data>::list;
  // The sum of the sizes of the buffers (wrapping in 32 bits).
  std::uint32_t data_size() const;
};

}  // namespace stream

namespace object_sizes {
// Reports the sizes of the stream objects, ten (label, bytes) pairs from ("stream: flush", ...)
// to ("stream: output ssl", ...). An empty function raises std::bad_function_call.
void stream(const std::function<void(const char*, unsigned)>& report);
}  // namespace object_sizes

}  // namespace network
