// Request queues: the unit of all input and output of the network stack.
//
// A request views one byte range and keeps those bytes alive (storage inside the request, a
// copy, a moved string, a shared string or block, or nothing when the caller owns the memory).
// Its optional completion callback runs exactly once, when the request is destroyed, with
// whether the bytes were sent (mark_as_send); the bytes are still alive while it runs.
//
// A queue owns its requests. The factories make one-request queues; queues are moved and
// spliced into each other without copying bytes; clearing, assigning over or destroying a
// queue destroys its requests in order. A queue and its requests are used by one thread at a
// time; a callback runs on the thread that destroys its request.
//
//   network::request_queue q = network::request_queue::request::take(std::move(text), done);
//   q.push_back(network::request_queue::request::wrap_const_buf("\r\n", {}));
//   for (auto* r = q.front(); r != nullptr; r = r->next()) write(r->const_buffer());
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/buffer.hpp>

#include "runtime/utils/sh_string.h"
#include "runtime/utils/shared_char_array.h"

namespace network {

namespace queue {
class request;
}

class request_queue {
 public:
  class request;

  request_queue() noexcept = default;
  request_queue(request_queue&& other) noexcept { move(static_cast<request_queue&&>(other)); }
  request_queue& operator=(request_queue&& other) noexcept {
    assign(static_cast<request_queue&&>(other));
    return *this;
  }
  request_queue(const request_queue&) = delete;
  request_queue& operator=(const request_queue&) = delete;
  ~request_queue() { clear(); }

  // Takes the other queue's requests over without releasing anything of this one (meant for
  // an empty queue); the other queue is left empty.
  void move(request_queue&& other) noexcept;
  // Destroys this queue's requests, then takes the other's over; assigning a queue to itself
  // does nothing.
  void assign(request_queue&& other) noexcept;
  // Destroys every request, first to last.
  void clear() noexcept;

  // Splices the whole other queue after the last request (push_back) or before the first
  // (push_front); the other queue is left empty.
  void push_back_int(request_queue&& other) noexcept;
  void push_front_int(request_queue&& other) noexcept;
  void push_back(request_queue&& other) noexcept { push_back_int(static_cast<request_queue&&>(other)); }
  void push_front(request_queue&& other) noexcept { push_front_int(static_cast<request_queue&&>(other)); }

  // The first request as a queue of its own; an empty queue gives an empty queue.
  request_queue pop_front() noexcept;

  bool empty() const noexcept { return head_ == nullptr && tail_ == nullptr; }
  // The first request, null for an empty queue; request::next walks on.
  request* front() const noexcept;
  // The sum of the sizes of every request's constant view.
  std::uint32_t data_size() const noexcept;
  // Replaces `out` by the bytes of every request in order.
  void copy(std::string& out) const;
  // A deep copy: one request holding a copy of each request's bytes, without callbacks.
  request_queue clone() const;

 private:
  friend class queue::request;
  explicit request_queue(queue::request* single) noexcept : head_(single), tail_(single) {}

  queue::request* head_ = nullptr;
  queue::request* tail_ = nullptr;
};

using sh_request_queue = std::shared_ptr<request_queue>;

class request_queue::request {
 public:
  // The completion callback; empty means none.
  using callback_type = std::function<void(bool sent)>;

  // The readable bytes.
  virtual asio::const_buffer const_buffer() const = 0;
  // The same bytes for writing; BUG_exception "mutable buffer not available for constant
  // request" for the kinds that view the caller's constant bytes.
  virtual asio::mutable_buffer mutable_buffer() = 0;

  // The request after this one in its queue; null for the last.
  request* next() const noexcept;

  // The bytes went out: the callback will be told so.
  void mark_as_send() noexcept;
  bool has_callback() const noexcept;
  // Replace the callback; the old one is destroyed without being called.
  void set_callback(callback_type&& callback) noexcept;
  void set_callback(const callback_type& callback);
  // Takes the other request's callback over (the other holds none afterwards); this request's
  // own is destroyed without being called.
  void take_callback(request& other) noexcept;
  // Moves every callback of `q`, in order, into a new empty request each and returns them; the
  // requests of `q` keep their bytes.
  static request_queue take_all_callbacks(request_queue& q);

  // Factories: each returns a one-request queue. The callback comes last, moved in or copied;
  // owners (shared strings, arrays and pointers) are moved in or copied too. Every factory
  // raises std::bad_alloc when there is no memory, and then nothing is created.

  // `size` bytes of storage inside the request, nothing filled yet: a writer writes at the end
  // of the mutable view and calls impl::request_with_reserved_size::advance_end. A size of 0
  // gives a request that only carries its callback.
  static request_queue create(unsigned size, callback_type&& callback);
  static request_queue create(unsigned size, const callback_type& callback);
  // A copy of the bytes (of the text up to its terminating zero, which is left out).
  static request_queue create_cloned(const void* data, unsigned size, callback_type&& callback);
  static request_queue create_cloned(const void* data, unsigned size, const callback_type& callback);
  static request_queue create_cloned(const char* text, callback_type&& callback);
  static request_queue create_cloned(const char* text, const callback_type& callback);

  // A shared string, whole or from `offset` on (BUG_exception "assertion failed: %s" unless the
  // string is present and the offset is below its length).
  static request_queue create_sptr(runtime::sh_string_t&& text, callback_type&& callback);
  static request_queue create_sptr(runtime::sh_string_t&& text, const callback_type& callback);
  static request_queue create_sptr(const runtime::sh_string_t& text, callback_type&& callback);
  static request_queue create_sptr(const runtime::sh_string_t& text, const callback_type& callback);
  static request_queue create_sptr(runtime::sh_string_t&& text, unsigned offset, callback_type&& callback);
  static request_queue create_sptr(runtime::sh_string_t&& text, unsigned offset, const callback_type& callback);
  static request_queue create_sptr(const runtime::sh_string_t& text, unsigned offset, callback_type&& callback);
  static request_queue create_sptr(const runtime::sh_string_t& text, unsigned offset,
                                   const callback_type& callback);
  static request_queue create_sptr(std::shared_ptr<const std::string>&& text, callback_type&& callback);
  static request_queue create_sptr(std::shared_ptr<const std::string>&& text, const callback_type& callback);
  static request_queue create_sptr(const std::shared_ptr<const std::string>& text, callback_type&& callback);
  static request_queue create_sptr(const std::shared_ptr<const std::string>& text, const callback_type& callback);
  static request_queue create_sptr(std::shared_ptr<const std::string>&& text, unsigned offset,
                                   callback_type&& callback);
  static request_queue create_sptr(std::shared_ptr<const std::string>&& text, unsigned offset,
                                   const callback_type& callback);
  static request_queue create_sptr(const std::shared_ptr<const std::string>& text, unsigned offset,
                                   callback_type&& callback);
  static request_queue create_sptr(const std::shared_ptr<const std::string>& text, unsigned offset,
                                   const callback_type& callback);

  // The first `size` bytes of a shared block, kept alive by the request.
  static request_queue create_sptr(runtime::shared_char_array&& block, unsigned size, callback_type&& callback);
  static request_queue create_sptr(runtime::shared_char_array&& block, unsigned size,
                                   const callback_type& callback);
  static request_queue create_sptr(const runtime::shared_char_array& block, unsigned size,
                                   callback_type&& callback);
  static request_queue create_sptr(const runtime::shared_char_array& block, unsigned size,
                                   const callback_type& callback);
  static request_queue create_sptr(std::shared_ptr<void>&& block, unsigned size, callback_type&& callback);
  static request_queue create_sptr(std::shared_ptr<void>&& block, unsigned size, const callback_type& callback);
  static request_queue create_sptr(const std::shared_ptr<void>& block, unsigned size, callback_type&& callback);
  static request_queue create_sptr(const std::shared_ptr<void>& block, unsigned size,
                                   const callback_type& callback);
  // `size` bytes at `data`, kept alive by `owner`.
  static request_queue create_sptr(std::shared_ptr<void>&& owner, void* data, unsigned size,
                                   callback_type&& callback);
  static request_queue create_sptr(std::shared_ptr<void>&& owner, void* data, unsigned size,
                                   const callback_type& callback);
  static request_queue create_sptr(const std::shared_ptr<void>& owner, void* data, unsigned size,
                                   callback_type&& callback);
  static request_queue create_sptr(const std::shared_ptr<void>& owner, void* data, unsigned size,
                                   const callback_type& callback);
  // As create_sptr of a shared block, counted as TLS output.
  static request_queue create_sptr_ssl(runtime::shared_char_array&& block, unsigned size,
                                       callback_type&& callback);
  static request_queue create_sptr_ssl(runtime::shared_char_array&& block, unsigned size,
                                       const callback_type& callback);
  static request_queue create_sptr_ssl(const runtime::shared_char_array& block, unsigned size,
                                       callback_type&& callback);
  static request_queue create_sptr_ssl(const runtime::shared_char_array& block, unsigned size,
                                       const callback_type& callback);

  // A string moved into the request; the _ssl_ forms are counted as TLS input or output.
  static request_queue take(std::string&& text, callback_type&& callback);
  static request_queue take(std::string&& text, const callback_type& callback);
  static request_queue take_ssl_in(std::string&& text, callback_type&& callback);
  static request_queue take_ssl_in(std::string&& text, const callback_type& callback);
  static request_queue take_ssl_out(std::string&& text, callback_type&& callback);
  static request_queue take_ssl_out(std::string&& text, const callback_type& callback);

  // The caller's constant bytes (the text up to its terminating zero), not copied: the caller
  // keeps them alive and unchanged until the callback has run. No mutable view.
  static request_queue wrap_const_buf(const void* data, unsigned size, callback_type&& callback);
  static request_queue wrap_const_buf(const void* data, unsigned size, const callback_type& callback);
  static request_queue wrap_const_buf(const char* text, callback_type&& callback);
  static request_queue wrap_const_buf(const char* text, const callback_type& callback);
  static request_queue wrap_const_buf_ssl_in(const void* data, unsigned size, callback_type&& callback);
  static request_queue wrap_const_buf_ssl_in(const void* data, unsigned size, const callback_type& callback);
  static request_queue wrap_const_buf_ssl_out(const void* data, unsigned size, callback_type&& callback);
  static request_queue wrap_const_buf_ssl_out(const void* data, unsigned size, const callback_type& callback);
  // The caller's bytes, not copied: the caller keeps them alive until the callback has run.
  static request_queue wrap_mutable_buf(void* data, unsigned size, callback_type&& callback);
  static request_queue wrap_mutable_buf(void* data, unsigned size, const callback_type& callback);
  static request_queue wrap_mutable_buf(char* text, callback_type&& callback);
  static request_queue wrap_mutable_buf(char* text, const callback_type& callback);

 protected:
  request() noexcept = default;
  virtual ~request();
  request(const request&) = delete;
  request& operator=(const request&) = delete;
};

namespace queue {

// The concrete base of every kind of request: its queue link, its storage, its callback and
// the sent flag.
class request : public request_queue::request {
 public:
  // Ends a request: runs its callback with the sent flag (whatever the callback throws is
  // logged under "Network" and dropped), destroys it and gives its storage back. Null does
  // nothing.
  static void destroy(request_queue::request* r) noexcept;

 protected:
  // `allocation` is the storage the factory got for this object (its own address).
  explicit request(void* allocation) noexcept : allocation_(allocation) {}
  request(void* allocation, callback_type&& callback) noexcept;
  request(void* allocation, const callback_type& callback);
  ~request() override;

  // Whether the statistics of the kind count this request (statistics were on when it was made).
  bool counted() const noexcept { return counted_; }

 private:
  friend class network::request_queue;
  friend class network::request_queue::request;

  request* next_ = nullptr;
  void* allocation_;
  callback_type callback_;
  bool sent_ = false;
  bool counted_ = counted_now();

  static bool counted_now() noexcept;
};

}  // namespace queue

inline request_queue::request* request_queue::front() const noexcept { return head_; }
inline request_queue::request* request_queue::request::next() const noexcept {
  return static_cast<const queue::request*>(this)->next_;
}

namespace impl {

// Storage inside the request: the view runs from `begin` to `end` within `capacity` bytes.
// Writers write at `end` and advance it; readers consume at `begin`. Neither advance checks
// its bounds: callers keep begin <= end <= the end of the storage.
class request_with_reserved_size final : public queue::request {
 public:
  void advance_begin(long n) noexcept { begin_ += n; }
  void advance_end(long n) noexcept { end_ += n; }
  // The capacity.
  unsigned size() const noexcept { return capacity_; }

  asio::const_buffer const_buffer() const override { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
  asio::mutable_buffer mutable_buffer() override { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

  // The storage asked for a request of `capacity` bytes.
  static std::size_t storage_size(unsigned capacity) noexcept;

  request_with_reserved_size(void* allocation, unsigned capacity, const char* tag, callback_type&& callback) noexcept;
  request_with_reserved_size(void* allocation, unsigned capacity, const char* tag, const callback_type& callback);

 private:
  ~request_with_reserved_size() override;
  void constructed(const char* tag) noexcept;

  std::uint32_t capacity_;
  unsigned char* begin_;
  unsigned char* end_;
  unsigned char storage_[1];
};

}  // namespace impl

namespace object_sizes {
// Reports the sizes of the request objects and of a queue, eleven (label, bytes) pairs
// beginning with ("KSCP: queue", ...). An empty function raises std::bad_function_call.
void request(const std::function<void(const char*, unsigned)>& report);
}  // namespace object_sizes

}  // namespace network
