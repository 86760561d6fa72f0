/*
 * Implements the request queue as a singly linked chain of requests joined through next_, with
 * head_ and tail_ marking its ends, together with the base request's life cycle and the kind whose
 * bytes live inside the request. Queue operations splice whole chains by relinking pointers and
 * never copy bytes. A request ends only through queue::request::destroy, which first runs its
 * callback with the sent flag set by mark_as_send, then its virtual destructor, then hands the
 * block back to request_cache. Every trace here is written only when request_trace_code returns a
 * nonzero log code.
 */
#include "network/requests/request_queue.h"

#include <cstring>
#include <exception>

#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "requests/request_cache.h"
#include "requests/request_kinds.h"
#include "runtime/exceptions/exception.h"
#include "runtime/stats/monitoring.h"

namespace network {

namespace impl {

// With the debug::REQUEST switch off, this returns 0 without asking the logging subsystem.
// Otherwise the result of is_logged for SS_REQDEBUG at ERROR class is used directly as the log
// code.
unsigned request_trace_code() noexcept {
  return debug::REQUEST ? runtime::logging::is_logged(runtime::logging::SS_REQDEBUG, runtime::logging::msgclass::ERROR)
                        : 0;
}

}  // namespace impl

// ---- the queue ----

void request_queue::move(request_queue&& other) noexcept {
  // Overwrites head_ and tail_ without destroying the current chain, so the target must already be
  // empty; assign clears it first.
  head_ = other.head_;
  tail_ = other.tail_;
  other.head_ = other.tail_ = nullptr;
}

void request_queue::assign(request_queue&& other) noexcept {
  // Without this check, self-assignment would destroy every request and then take over the emptied
  // chain.
  if (&other == this) return;
  clear();
  move(static_cast<request_queue&&>(other));
}

void request_queue::clear() noexcept {
  // The queue stays consistent while each callback runs: a callback may look at it.
  while (head_ != nullptr) {
    queue::request* r = head_;
    head_ = r->next_;
    // Keeps tail_ null once the last request leaves, so empty() and the splices see a consistent
    // pair.
    if (head_ == nullptr) tail_ = nullptr;
    // Unlinks the request before its callback runs, so the callback never reaches the rest of the
    // chain through it.
    r->next_ = nullptr;
    queue::request::destroy(r);
  }
}

void request_queue::push_back_int(request_queue&& other) noexcept {
  // Splicing a queue onto itself would link its tail to its own head and make a cycle, so it is
  // ignored like an empty source.
  if (other.empty() || &other == this) return;
  if (empty()) {
    head_ = other.head_;
  } else {
    // Appending costs one link, whatever the length of either chain.
    tail_->next_ = other.head_;
  }
  tail_ = other.tail_;
  other.head_ = other.tail_ = nullptr;
}

void request_queue::push_front_int(request_queue&& other) noexcept {
  if (other.empty() || &other == this) return;
  if (empty()) {
    tail_ = other.tail_;
  } else {
    // The other chain's tail now points to this head, so the other chain's requests come first.
    other.tail_->next_ = head_;
  }
  head_ = other.head_;
  other.head_ = other.tail_ = nullptr;
}

request_queue request_queue::pop_front() noexcept {
  queue::request* first = head_;
  // An empty queue yields an empty result and stays unchanged.
  if (first == nullptr) return {};
  head_ = first->next_;
  if (head_ == nullptr) tail_ = nullptr;
  first->next_ = nullptr;
  return request_queue(first);
}

std::uint32_t request_queue::data_size() const noexcept {
  std::uint32_t total = 0;
  // Each size is cast to 32 bits and the sum is kept in 32 bits, so a total above 4294967295 wraps
  // around.
  for (const request* r = head_; r != nullptr; r = r->next()) total += static_cast<std::uint32_t>(r->const_buffer().size());
  return total;
}

// out is cleared first, so it ends up holding exactly the concatenated bytes of the queue, in
// order.
void request_queue::copy(std::string& out) const {
  out.clear();
  for (const request* r = head_; r != nullptr; r = r->next()) {
    const asio::const_buffer b = r->const_buffer();
    // Zero-size views are skipped, so a null data pointer never reaches append.
    if (b.size() != 0) out.append(static_cast<const char*>(b.data()), b.size());
  }
}

request_queue request_queue::clone() const {
  // One shared empty callback: the clones carry no callback, so destroying them runs nothing.
  static const request::callback_type none;
  request_queue result;
  for (const request* r = head_; r != nullptr; r = r->next()) {
    const asio::const_buffer b = r->const_buffer();
    // Each view is copied into its own cloned-data request, keeping the order; a partial shared
    // string contributes only the bytes from its offset onwards.
    result.push_back_int(request::create_cloned(b.data(), static_cast<unsigned>(b.size()), none));
  }
  return result;
}

// ---- the request ----

request_queue::request::~request() = default;

namespace queue {

// Reads the monitoring switch at each call, so the answer follows any change to it.
bool request::counted_now() noexcept { return runtime::monitoring::stat::enabled(); }

request::request(void* allocation, callback_type&& callback) noexcept
    : allocation_(allocation), callback_(static_cast<callback_type&&>(callback)) {}

request::request(void* allocation, const callback_type& callback) : allocation_(allocation), callback_(callback) {}

request::~request() = default;

// The order is fixed: callback, then destructor, then release. A null pointer is ignored.
void request::destroy(request_queue::request* r) noexcept {
  if (r == nullptr) return;
  auto* q = static_cast<request*>(r);
  if (q->callback_) {
    static const char* const k_failed = "Request callback handler has failed because of %s";
    try {
      try {
        // sent_ tells the callback whether mark_as_send was called on this request.
        q->callback_(q->sent_);
      } catch (const std::exception& e) {
        // Every exception is logged and swallowed, so destroy stays noexcept and clear goes on to
        // the next request.
        exceptions::impl::log(0, runtime::logging::SS_NETWORK, k_failed, &e);
      } catch (...) {
        exceptions::impl::log(0, runtime::logging::SS_NETWORK, k_failed, nullptr);
      }
    } catch (...) {
      // Logging itself failed: nothing more can be done for this callback.
    }
  }
  // The block address is saved first, because the object can no longer be read once its destructor
  // has run.
  void* const block = q->allocation_;
  q->~request();
  impl::request_cache::release(block);
}

}  // namespace queue

namespace {

void trace_event(const request_queue::request& r, const char* format) noexcept {
  if (const unsigned code = impl::request_trace_code())
    runtime::logging::log(code, format, static_cast<const void*>(&r), static_cast<const char*>(impl::type_name_t(r)));
}

}  // namespace

void request_queue::request::mark_as_send() noexcept {
  // The flag is read only later, when destroy passes it to the callback.
  static_cast<queue::request*>(this)->sent_ = true;
  trace_event(*this, "%p: marked as send '%s'");
}

bool request_queue::request::has_callback() const noexcept {
  return static_cast<bool>(static_cast<const queue::request*>(this)->callback_);
}

// Replaces any previous callback without running it.
void request_queue::request::set_callback(callback_type&& callback) noexcept {
  static_cast<queue::request*>(this)->callback_ = static_cast<callback_type&&>(callback);
  trace_event(*this, "%p: setcb2 '%s'");
}

void request_queue::request::set_callback(const callback_type& callback) {
  static_cast<queue::request*>(this)->callback_ = callback;
  trace_event(*this, "%p: setcb1 '%s'");
}

// After the move, the source is set to null explicitly, so destroying the other request runs
// nothing.
void request_queue::request::take_callback(request& other) noexcept {
  auto& from = static_cast<queue::request&>(other).callback_;
  static_cast<queue::request*>(this)->callback_ = static_cast<callback_type&&>(from);
  from = nullptr;
  if (const unsigned code = impl::request_trace_code())
    runtime::logging::log(code, "%p: takecb %p '%s'", static_cast<const void*>(this), static_cast<const void*>(&other),
                          static_cast<const char*>(impl::type_name_t(*this)));
}

// Each request that has a callback keeps its bytes but gives its callback to a new carrier
// request. The carriers come back in queue order, so destroying them runs the callbacks that q's
// requests no longer hold.
request_queue request_queue::request::take_all_callbacks(request_queue& q) {
  request_queue carriers;
  for (request* r = q.front(); r != nullptr; r = r->next()) {
    if (!r->has_callback()) continue;
    // create(0, …) builds a fresh request with an empty callback, only to carry the one taken
    // next.
    request_queue carrier = create(0, callback_type());
    carrier.front()->take_callback(*r);
    carriers.push_back_int(static_cast<request_queue&&>(carrier));
  }
  return carriers;
}

// ---- the kind with storage inside the request ----

namespace impl {

// As with cloned data, the one-byte storage_ is inside sizeof. For example, capacity 64 needs
// sizeof(request_with_reserved_size) + 63 bytes.
std::size_t request_with_reserved_size::storage_size(unsigned capacity) noexcept {
  return sizeof(request_with_reserved_size) - 1 + capacity;
}

// begin_ and end_ both start at storage_, so the filled range starts empty and capacity_ bounds
// the room.
request_with_reserved_size::request_with_reserved_size(void* allocation, unsigned capacity, const char* tag,
                                                       callback_type&& callback) noexcept
    : queue::request(allocation, static_cast<callback_type&&>(callback)),
      capacity_(capacity),
      begin_(storage_),
      end_(storage_) {
  constructed(tag);
}

request_with_reserved_size::request_with_reserved_size(void* allocation, unsigned capacity, const char* tag,
                                                       const callback_type& callback)
    : queue::request(allocation, callback), capacity_(capacity), begin_(storage_), end_(storage_) {
  constructed(tag);
}

void request_with_reserved_size::constructed(const char* tag) noexcept {
  // Counts the object plus the full capacity, not the bytes filled, and the destructor counts the
  // same amount.
  count_ctor<transport::stat::output::reserved_size>(counted(), sizeof(*this) + capacity_);
  if (const unsigned code = request_trace_code())
    runtime::logging::log(code, "%p: ctor%s %p:%lu '%s'", static_cast<void*>(this), tag, static_cast<void*>(begin_),
                          ul(capacity_), static_cast<const char*>(type_name_t(*this)));
}

request_with_reserved_size::~request_with_reserved_size() {
  count_dtor<transport::stat::output::reserved_size>(counted(), sizeof(*this) + capacity_);
  // The destructor trace shows the filled length end_ - begin_, while the constructor trace showed
  // the capacity.
  if (const unsigned code = request_trace_code())
    runtime::logging::log(code, "%p: dtor %p:%lu '%s'", static_cast<void*>(this), static_cast<void*>(begin_),
                          ul(static_cast<std::size_t>(end_ - begin_)), static_cast<const char*>(type_name_t(*this)));
}

}  // namespace impl

}  // namespace network
