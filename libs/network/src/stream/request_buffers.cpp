/*
 * Implements the buffers a socket reads its send data from. The socket calls next() until a null
 * or zero-length block comes back, reports written blocks through basic_block::written, and can
 * rewind with seek_start. Request buffers hand out one block per non-empty request, and each block
 * holds the buffer itself, so the queue outlives every block still in flight. Signal buffers
 * return only empty blocks and either run a function or signal an event on destruction. The
 * transform wrapper encrypts each block of another buffer through a TLS engine and hands out the
 * resulting records one by one. Every kind records its creation and destruction in a statistics
 * group.
 */
#include "stream/request_buffers.h"

#include <algorithm>
#include <typeinfo>
#include <utility>

#include "network/stream/stat.h"
#include "network/tls/engine.h"
#include "runtime/sync/event.h"
#include "stream/buffer_trace.h"

namespace network::stream {

using detail::trace;
using detail::trace_seek;

namespace {

// Both a null block and one of length 0 mark the end of a buffer; the end is usually
// basic_block::empty(), not null, so testing for null alone would miss it.
bool ends(const data_block& block) noexcept { return !block || block->length == 0; }

// The block of one request: it keeps the buffer, and so the request's bytes, alive, and reports
// the request as sent once the consumer has written all of it.
class request_block final : public basic_block {
 public:
  request_block(shared_data&& owner, const runtime::lstr_t& bytes, request_queue::request* request) noexcept
      : basic_block(bytes), owner_(std::move(owner)), request_(request) {}

  void written() noexcept override { request_->mark_as_send(); }

 private:
  shared_data owner_;
  // Not owned: it points into the queue of the buffer that owner_ keeps alive, so it stays valid
  // for the block's whole life.
  request_queue::request* request_;
};

}  // namespace

// ---- requests ----

request_buffer_base::request_buffer_base(request_queue&& queue) noexcept
    : queue_(std::move(queue)), cursor_(queue_.front()) {}

request_buffer_base::~request_buffer_base() = default;

// Each call moves cursor_ past one non-empty request. Empty requests are marked as sent at once
// and skipped, so for a queue of requests of 0 and 5 bytes the first call marks the first request
// and returns a 5-byte block, and the second call finds cursor_ null and returns the empty block.
data_block request_buffer_base::next() {
  data_block block;
  while (!block && cursor_ != nullptr) {
    request_queue::request* request = cursor_;
    // The cursor moves on before the block is made, so each request is handed out at most once per
    // pass.
    cursor_ = request->next();
    const asio::const_buffer view = request->const_buffer();
    if (view.size() == 0) {
      request->mark_as_send();
      continue;
    }
    const runtime::lstr_t bytes(static_cast<const char*>(view.data()), static_cast<std::uint32_t>(view.size()));
    block = std::make_shared<request_block>(shared_from_this(), bytes, request);
  }
  // At the end of the queue the caller gets an empty block, never null.
  if (!block) block = basic_block::empty();
  trace(this, "next", block->length, typeid(*this));
  return block;
}

// After a rewind the same bytes are handed out again, and empty requests are marked as sent a
// second time.
void request_buffer_base::seek_start() {
  cursor_ = queue_.front();
  trace_seek(this, typeid(*this));
}

// The whole queue's bytes, not only those after the cursor.
std::uint32_t request_buffer_base::size() const { return queue_.data_size(); }

// Copies the requests' bytes in order, capped at limit, with 0 meaning no cap. For requests "abc"
// and "defg" with limit 5, wanted is 5; "abc" is taken whole and then min(4, 2) bytes of the
// second, giving "abcde".
void request_buffer_base::describe(std::string& out, unsigned limit) const {
  const std::uint32_t total = size();
  const std::uint32_t wanted = limit != 0 && limit < total ? limit : total;
  std::string text;
  for (const request_queue::request* r = queue_.front(); r != nullptr && text.size() < wanted; r = r->next()) {
    const asio::const_buffer view = r->const_buffer();
    text.append(static_cast<const char*>(view.data()), std::min<std::size_t>(view.size(), wanted - text.size()));
  }
  // Replaces out rather than appending to it.
  out = std::move(text);
}

request_buffer::request_buffer(request_queue&& queue) : request_buffer_base(std::move(queue)) {
  // Counted with the queued bytes plus the object's size, the same formula the destructor reports.
  detail::made<stat::output::request_buffer>(this, counted(), queued_bytes() + sizeof(*this));
}

request_buffer::~request_buffer() {
  detail::ended<stat::output::request_buffer>(this, counted(), queued_bytes() + sizeof(*this));
}

// ---- signals ----

signal_buffer_base::signal_buffer_base(std::function<void()> function) noexcept : function_(std::move(function)) {}

signal_buffer_base::~signal_buffer_base() = default;

// Always returns an empty block, so the socket moves straight on. The function runs on the first
// call after construction or after seek_start.
data_block signal_buffer_base::next() {
  if (!fired_) {
    // Fired before the call: a function that throws does not run a second time.
    fired_ = true;
    if (function_) function_();
  }
  trace(this, "next", 0, typeid(*this));
  return basic_block::empty();
}

// Re-arms the function for the next pass.
void signal_buffer_base::seek_start() {
  fired_ = false;
  trace_seek(this, typeid(*this));
}

std::uint32_t signal_buffer_base::size() const { return 0; }

bool signal_buffer_base::is_signal() const { return true; }

// Leaves out unchanged.
void signal_buffer_base::describe(std::string&, unsigned) const {}

signal_buffer::signal_buffer(std::function<void()> function) : signal_buffer_base(std::move(function)) {
  detail::made<stat::output::signal_buffer>(this, counted(), sizeof(*this));
}

signal_buffer::~signal_buffer() {
  detail::ended<stat::output::signal_buffer>(this, counted(), sizeof(*this));
}

request_buffer_and_callback::request_buffer_and_callback(request_queue&& queue, std::function<void()> function)
    : request_buffer_base(std::move(queue)), signal_buffer_base(std::move(function)) {
  detail::made<stat::output::request_and_signal_buffer>(this, counted(), sizeof(*this));
}

// The function goes (unrun) with the signal part before the request part clears the queue.
request_buffer_and_callback::~request_buffer_and_callback() {
  detail::ended<stat::output::request_and_signal_buffer>(this, counted(), sizeof(*this));
}

// The function runs only after the last request block has been handed out, which is not
// necessarily after it has been written.
data_block request_buffer_and_callback::next() {
  data_block block = request_buffer_base::next();
  return ends(block) ? signal_buffer_base::next() : block;
}

// Both parts are rewound, so a second pass sends the requests again and runs the function again.
void request_buffer_and_callback::seek_start() {
  request_buffer_base::seek_start();
  signal_buffer_base::seek_start();
}

std::uint32_t request_buffer_and_callback::size() const { return request_buffer_base::size(); }

bool request_buffer_and_callback::is_signal() const { return false; }

void request_buffer_and_callback::describe(std::string& out, unsigned limit) const {
  request_buffer_base::describe(out, limit);
}

// ---- event ----

signal_event_on_destroy_buffer::signal_event_on_destroy_buffer(std::shared_ptr<runtime::syncers::event> event)
    : event_(std::move(event)) {
  trace(this, "ctor", sizeof(*this), typeid(*this));
}

signal_event_on_destroy_buffer::~signal_event_on_destroy_buffer() {
  try {
    event_->signal();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a waiter that cannot be woken times out
  }
  trace(this, "dtor", sizeof(*this), typeid(*this));
}

// The event is tied to destruction, not to next(), so this only ends the buffer.
data_block signal_event_on_destroy_buffer::next() {
  trace(this, "next", 0, typeid(*this));
  return basic_block::empty();
}

void signal_event_on_destroy_buffer::seek_start() { trace_seek(this, typeid(*this)); }

std::uint32_t signal_event_on_destroy_buffer::size() const { return 0; }

bool signal_event_on_destroy_buffer::is_signal() const { return true; }

void signal_event_on_destroy_buffer::describe(std::string&, unsigned) const {}

// ---- transformation ----

void wrap_traits_ssl_t::transform(engine_type& engine, request_queue& plain, request_queue& out) {
  engine.encrypt(plain, out);
}

// Counted with the object's size alone; the records held later are added to the group's size by
// next(), which is why the destructor adds transformed_count_.
template <class Traits>
transform_wrapper_t<Traits>::transform_wrapper_t(std::shared_ptr<typename Traits::engine_type> engine,
                                                 shared_data wrapped)
    : engine_(std::move(engine)), wrapped_(std::move(wrapped)) {
  detail::made<typename Traits::stat_group>(this, counted(), sizeof(*this));
}

template <class Traits>
transform_wrapper_t<Traits>::~transform_wrapper_t() {
  impl::count_dtor<typename Traits::stat_group>(counted(), sizeof(*this) + transformed_count_);
  trace(this, "dtor", sizeof(*this), typeid(*this));
  transformed_.reset();
  wrapped_.reset();
}

// Hands out the records of the current plain block until they run out, then encrypts the next
// plain block. The loop goes on when a block yields no records, so the end is returned only when
// the wrapped buffer itself ends.
template <class Traits>
data_block transform_wrapper_t<Traits>::next() {
  for (;;) {
    if (transformed_) {
      data_block block = transformed_->next();
      if (!ends(block)) {
        trace(this, "next", block->length, typeid(*this), 'B');
        return block;
      }
    }
    data_block plain = wrapped_->next();
    if (ends(plain)) {
      trace(this, "next", 0, typeid(*this), 'B');
      return plain;
    }
    request_queue in = request_queue::request::wrap_const_buf_ssl_out(plain->data, plain->length, {});
    request_queue out;
    Traits::transform(*engine_, in, out);
    in.clear();
    // The plain block is written once the last record made of it is.
    request_queue::request* last = out.front();
    while (last != nullptr && last->next() != nullptr) last = last->next();
    // With no records, the plain block counts as written at once. Otherwise it counts when its
    // last record reports sent; a record reported as not sent never marks it. The lambda's copy
    // keeps the block alive until then.
    if (last == nullptr) {
      plain->written();
    } else {
      last->set_callback([plain](bool sent) {
        if (sent) plain->written();
      });
    }
    // Replaces the records of the previous block, which were all handed out by this point.
    transformed_ = take(std::move(out));
    if (counted()) {
      // 0 - x wraps modulo 2^64, so this add takes the old count away. With 300 held before and
      // 420 now, the group's size moves by -300 and then +420, a net +120.
      Traits::stat_group::size.add(0 - std::uint64_t{transformed_count_});
      transformed_count_ = transformed_->size();
      Traits::stat_group::size.add(transformed_count_);
    }
  }
}

template <class Traits>
void transform_wrapper_t<Traits>::seek_start() {
  wrapped_->seek_start();
  trace_seek(this, typeid(*this));
}

// Reports the plain size of the wrapped buffer, not the encrypted bytes.
template <class Traits>
std::uint32_t transform_wrapper_t<Traits>::size() const {
  return wrapped_->size();
}

template <class Traits>
bool transform_wrapper_t<Traits>::is_signal() const {
  return wrapped_->is_signal();
}

template <class Traits>
void transform_wrapper_t<Traits>::describe(std::string& out, unsigned limit) const {
  wrapped_->describe(out, limit);
}

template class transform_wrapper_t<wrap_traits_ssl_t>;

}  // namespace network::stream
