/*
 * Sits between a connection's user and a discovery_layer, passing outgoing requests through a
 * stack of outgoing filters and incoming data through a stack of incoming filters in reverse
 * order. Sending keeps one batch in flight: process_more_requests takes pending requests, cuts
 * them to block_size pieces, then transforms and flushes them under outgoing_lock_. It hands the
 * batch to the discovery layer, and send_completion_deferred then marks the batch's callbacks sent
 * and starts the next batch. Received data is queued in received_ and processed on the strand,
 * where a disconnect is finalized only after the data that came before it. Each batch carries a
 * generation number, and cleanup bumps it so completions of abandoned batches are ignored.
 */
#include "network/layers/transformation_layer.h"

#include <algorithm>
#include <cstdarg>
#include <utility>

#include "core/log.h"
#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "network/strand/strand.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"
#include "runtime/text/number.h"
#include "runtime/time/time_texts.h"

namespace network {

namespace {

namespace cls = runtime::logging::msgclass;
using outgoing_guard = std::unique_lock<std::mutex>;
using spin_guard = runtime::syncers::xlock_guard<runtime::syncers::spinlock>;
using request = request_queue::request;

// A line of "Transport/Debug" under KSTCSD_TRANSPORT_LAYER_DEBUG.
void debug_line(runtime::logging::msgclass_t level, const char* format, ...) KST_PRINTF(2, 3);
void debug_line(runtime::logging::msgclass_t level, const char* format, ...) {
  // Returns before touching the argument list when transport debugging is off, so a disabled line
  // costs only the flag check.
  if (!debug::TRANSPORT) return;
  va_list args;
  va_start(args, format);
  detail::log_va(runtime::logging::SS_TRDEBUG, level, format, args);
  va_end(args);
}

// A line of "Transformation" at class TRACE3.
void filter_line(const std::string& name, const char* filter, const char* what) {
  detail::log(runtime::logging::SS_NETLRTRANSFORM, cls::TRACE3, "%s: %s %s", name.c_str(), filter, what);
}

// Callers pass both unsigned counts and 64-bit totals; both widen to unsigned long long without
// loss.
std::string number(std::uint64_t value) {
  std::string out;
  runtime::add_number_to_string(static_cast<unsigned long long>(value), out);
  return out;
}

}  // namespace

transformation_layer_events::~transformation_layer_events() = default;
// The statistics handlers do nothing by default, so a subscriber need not override them.
void transformation_layer_events::on_received_stat(unsigned, unsigned) {}
void transformation_layer_events::on_sent_stat(unsigned, unsigned) {}

std::shared_ptr<transformation_layer> transformation_layer::create(asio::io_context& io,
                                                                   const transformation_layer_options& options) {
  auto layer = std::make_shared<transformation_layer>(construct_key{}, options);
  // With a separate transport_io_context the discovery layer runs there and this layer gets its
  // own strand on io; otherwise both share the discovery layer's strand and so one serial order.
  asio::io_context& lower = options.transport_io_context != nullptr ? *options.transport_io_context : io;
  layer->discovery_ = discovery_layer::create(lower, options);
  layer->strand_ = options.transport_io_context != nullptr ? std::make_shared<strand>(io) : layer->discovery_->get_strand();
  // Only a weak pointer is handed down, so the subscription by itself does not keep this layer
  // alive.
  layer->discovery_->subscribe(std::weak_ptr<discovery_layer_events>(layer));
  return layer;
}

transformation_layer::transformation_layer(construct_key, const transformation_layer_options& options)
    : outgoing_(std::make_shared<outgoing_stack>()), incoming_(std::make_shared<incoming_stack>()), options_(options) {}

transformation_layer::~transformation_layer() = default;

void transformation_layer::subscribe(const std::weak_ptr<transformation_layer_events>& subscriber) {
  const spin_guard hold(subscriber_lock_);
  // Replaces any earlier subscriber: there is one subscriber at a time.
  subscriber_ = subscriber;
}

std::shared_ptr<transformation_layer_events> transformation_layer::subscriber() const {
  const spin_guard hold(subscriber_lock_);
  // lock() yields null once the subscriber is gone, and every caller checks for that before
  // calling it.
  return subscriber_.lock();
}

void transformation_layer::post(std::function<void()>&& job) {
  // The job runs on the strand only while this layer still exists; the lambdas below that capture
  // a raw this rely on this check.
  strand_->post([self = std::weak_ptr<transformation_layer>(shared_from_this()), job = std::move(job)] {
    if (const auto alive = self.lock()) job();
  });
}

// ---- filter stacks ----

// The incoming stack is replaced, never changed in place: the incoming processing keeps the
// stack it took for the data at hand.
void transformation_layer::add_incoming_filter(const sh_incoming_filter& filter) {
  {
    const spin_guard hold(incoming_lock_);
    // A filter added while data is being processed first sees the data received after it.
    auto next = std::make_shared<incoming_stack>(*incoming_);
    next->push_back(filter);
    incoming_ = std::move(next);
  }
  filter_line(get_name(), filter->name(), "added to incoming stream");
}

void transformation_layer::add_outcoming_filter(const sh_outcoming_filter& filter) {
  {
    // The outgoing stack changes in place because it is only read under outgoing_lock_, in
    // process_more_requests, so the filter applies from the next batch taken, not to one already
    // transformed.
    const outgoing_guard hold(outgoing_lock_);
    outgoing_->push_back(filter);
  }
  filter_line(get_name(), filter->name(), "added to outcoming stream");
}

void transformation_layer::pop_incoming_filter() {
  sh_incoming_filter removed;
  {
    const spin_guard hold(incoming_lock_);
    // Popping takes the last added filter, which is the first one deliver applies to incoming
    // data; an empty stack returns without logging.
    if (incoming_->empty()) return;
    auto next = std::make_shared<incoming_stack>(*incoming_);
    removed = std::move(next->back());
    next->pop_back();
    incoming_ = std::move(next);
  }
  // removed keeps the filter alive past the lock, so its release and the log line happen after the
  // spinlock is let go.
  filter_line(get_name(), removed->name(), "removed from incoming stream");
}

void transformation_layer::pop_outcoming_filter() {
  sh_outcoming_filter removed;
  {
    const outgoing_guard hold(outgoing_lock_);
    // Removes the last added outgoing filter, which is the last one process_more_requests applies.
    if (outgoing_->empty()) return;
    removed = std::move(outgoing_->back());
    outgoing_->pop_back();
  }
  filter_line(get_name(), removed->name(), "removed from outcoming stream");
}

void transformation_layer::remove_all_filters() {
  try {
    // The empty stack is allocated before the lock; since empty is declared before the guard, the
    // old stack it ends up holding is released after the guard, outside the lock.
    auto empty = std::make_shared<incoming_stack>();
    const spin_guard hold(incoming_lock_);
    incoming_.swap(empty);
  } catch (const std::exception& e) {
    // Each side is cleared in its own try, so a failure on the incoming side still lets the
    // outgoing side be cleared.
    exceptions::impl::log(0, runtime::logging::SS_NETLRTRANSFORM, "Unable to remove incoming filters because of %s",
                          &e);
  }
  try {
    auto empty = std::make_shared<outgoing_stack>();
    const outgoing_guard hold(outgoing_lock_);
    outgoing_.swap(empty);
  } catch (const std::exception& e) {
    exceptions::impl::log(0, runtime::logging::SS_NETLRTRANSFORM, "Unable to outcoming all filters because of %s", &e);
  }
  detail::log(runtime::logging::SS_NETLRTRANSFORM, cls::TRACE3, "%s: all filter removed from incoming and outcoming streams",
              get_name().c_str());
}

// ---- sending ----

void transformation_layer::async_send(request_queue&& data) {
  if (debug::TRANSPORT) {
    // Counting walks the whole queue, so it is done only when transport debugging is on.
    unsigned bytes = 0, count = 0;
    debug::count_request_queue(bytes, count, data);
    debug_line(cls::DEBUG, "%s: async_send have of %s bytes in %s requests", get_name().c_str(), number(bytes).c_str(),
               number(count).c_str());
  }
  // Each call becomes its own wrapper in pending_, so its handshake flag or filter travels with
  // its own requests only.
  auto wrapper = std::make_shared<req_wrapper_t>();
  wrapper->queue = std::move(data);
  send_from_caller(std::move(wrapper));
}

void transformation_layer::ssl_handshake(request_queue&& data) {
  auto wrapper = std::make_shared<req_wrapper_t>();
  wrapper->queue = std::move(data);
  // The flag closes the batch that ends with this data and sends that batch through
  // discovery_->ssl_handshake instead of async_send.
  wrapper->handshake = true;
  send_from_caller(std::move(wrapper));
}

void transformation_layer::async_send_add_filter(request_queue&& data, const sh_outcoming_filter& filter) {
  auto wrapper = std::make_shared<req_wrapper_t>();
  wrapper->queue = std::move(data);
  // The filter waits in batch_filter_ and joins the outgoing stack only when the batch carrying
  // this data has completed, so this data goes out without it and what follows goes through it.
  wrapper->add_filter = filter;
  send_from_caller(std::move(wrapper));
}

void transformation_layer::send_from_caller(sh_req_wrapper&& wrapper) {
  try {
    // Any exception from sending, a filter's included, makes cleanup drop all pending and unsent
    // data; the connection is then dropped and the exception reaches the caller.
    process_more_requests(std::move(wrapper));
  } catch (...) {
    cleanup();
    discovery_->disconnect();
    throw;
  }
}

// Called only with outgoing_lock_ held and pending_ non-empty. Without a cut in progress, a
// wrapper whose first request fits the block and is its only request goes out whole with its
// flags. A fitting request followed by others leaves alone in a new wrapper, and a larger one
// starts a cut. Example with block 1000 and a 2500-byte request: three calls return pieces of
// 1000, 1000 and 500 bytes, while split_offset_ goes to 1000, 2000, 2500 and back to 0.
transformation_layer::sh_req_wrapper transformation_layer::next_piece() {
  const sh_req_wrapper front = pending_.front();
  const std::uint32_t block = options_.block_size;
  if (!cutting_) {
    request* r = front->queue.front();
    // With block_size 0, or a wrapper that holds no requests, the wrapper goes out as it is,
    // keeping its handshake flag or filter.
    if (block == 0 || r == nullptr) {
      pending_.pop_front();
      return front;
    }
    if (r->const_buffer().size() <= block) {
      if (r->next() == nullptr) {
        pending_.pop_front();
        return front;
      }
      // The request is split off without the handshake flag or filter, which stay with the front
      // wrapper until its last request is taken.
      auto single = std::make_shared<req_wrapper_t>();
      single->queue = front->queue.pop_front();
      return single;
    }
    // Cut into pieces: the request goes into a holder that every piece shares, so its bytes
    // live until the last piece is gone, whatever happens to the layer's queues meanwhile.
    cutting_ = std::make_shared<request_queue>(front->queue.pop_front());
  }
  request& r = *cutting_->front();
  const asio::const_buffer bytes = r.const_buffer();
  const auto size = static_cast<std::uint32_t>(bytes.size());
  // size - split_offset_ is what remains of the request, and the min with block keeps each piece
  // at most block_size bytes.
  const std::uint32_t length = std::min(block, size - split_offset_);
  auto piece = std::make_shared<req_wrapper_t>();
  // The piece points into the held request's bytes instead of copying them, and holds a reference
  // to cutting_ to keep them valid.
  piece->queue = request::create_sptr(std::shared_ptr<void>(cutting_),
                                      static_cast<char*>(const_cast<void*>(bytes.data())) + split_offset_, length,
                                      request::callback_type());
  split_offset_ += length;
  if (split_offset_ == size) {
    // The request's callback follows its last piece.
    request_queue carrier = request::create(0, request::callback_type());
    carrier.front()->take_callback(r);
    piece->queue.push_back(std::move(carrier));
    split_offset_ = 0;
    cutting_.reset();
    // The flags pass to the piece only when the cut request was the wrapper's last, so a handshake
    // or filter still follows all of the wrapper's data.
    if (front->queue.empty()) {
      piece->handshake = front->handshake;
      piece->add_filter = std::move(front->add_filter);
      pending_.pop_front();
    }
  }
  return piece;
}

// Adds wrapper (null when only resuming) to pending_ and, unless a batch is already in flight,
// builds and sends one batch, looping only when the discovery layer did not take it. before sums
// bytes as given, after sums bytes out of the filters, flushed bytes included.
void transformation_layer::process_more_requests(sh_req_wrapper&& wrapper) {
  for (;;) {
    request_queue to_send;
    bool handshake = false;
    std::uint32_t before = 0, after = 0, generation = 0;
    {
      const outgoing_guard hold(outgoing_lock_);
      if (wrapper) pending_.push_back(std::move(wrapper));
      // sending_ allows one batch in flight; data queued meanwhile is picked up when
      // send_completion_deferred calls back in here.
      if (sending_ || pending_.empty()) return;
      if (debug::TRANSPORT) {
        unsigned bytes = 0, count = 0;
        for (const sh_req_wrapper& w : pending_) debug::count_request_queue(bytes, count, w->queue);
        debug_line(cls::DEBUG, "%s: process_more_requests have of %s bytes in %s requests (%u block)",
                   get_name().c_str(), number(bytes).c_str(), number(count).c_str(), options_.block_size);
      }
      const outgoing_stack& stack = *outgoing_;
      // The batch grows until its transformed size reaches block_size: with block 1000 and
      // 1000-byte pieces, each batch holds one piece, while filters that output nothing yet let
      // the loop keep taking pieces. With block_size 0, all pending data goes into one batch.
      while (!pending_.empty() && (options_.block_size == 0 || batch_bytes_ < options_.block_size)) {
        const sh_req_wrapper w = next_piece();
        const std::uint32_t size = w->queue.data_size();
        before += size;
        // The callbacks are taken out into carriers before the data is transformed, so they stay
        // with this layer in sent_callbacks_ whatever the filters do with the data.
        request_queue carriers = request::take_all_callbacks(w->queue);
        if (stack.empty()) {
          after += size;
          batch_bytes_ += size;
          batch_.push_back(std::move(w->queue));
        } else if (!w->queue.empty()) {
          try {
            // Outgoing filters run in the order they were added, each one on the previous one's
            // output.
            request_queue q = stack[0]->transform(w->queue);
            for (std::size_t i = 1; i < stack.size(); ++i) q = stack[i]->transform(q);
            const std::uint32_t out = q.data_size();
            after += out;
            batch_bytes_ += out;
            batch_.push_back(std::move(q));
          } catch (...) {
            // The carriers are stored before rethrowing, so cleanup, run by the caller's handler,
            // still finds and ends them.
            sent_callbacks_.push_back(std::move(carriers));
            throw;
          }
        }
        sent_callbacks_.push_back(std::move(carriers));
        if (w->add_filter) batch_filter_ = std::move(w->add_filter);
        // A handshake and a new filter apply to what follows: the batch ends here.
        if (w->handshake) handshake = true;
        if (handshake || batch_filter_) break;
      }
      // Flushing makes the filters emit what they buffered, so the batch carries all of its input;
      // each later filter transforms the earlier flushes and then flushes itself. A batch of only
      // empty pieces (before 0) is not flushed.
      if (!stack.empty() && before > 0) {
        request_queue f = stack[0]->flush();
        for (std::size_t i = 1; i < stack.size(); ++i) {
          f = stack[i]->transform(f);
          f.push_back(stack[i]->flush());
        }
        const std::uint32_t out = f.data_size();
        after += out;
        batch_bytes_ += out;
        batch_.push_back(std::move(f));
      }
      // batch_bytes_ is reset for the next batch, and generation identifies this one to its
      // completion.
      sending_ = true;
      batch_bytes_ = 0;
      to_send = std::move(batch_);
      generation = ++generation_;
    }

    if (debug::TRANSPORT) {
      unsigned bytes = 0, count = 0;
      debug::count_request_queue(bytes, count, to_send);
      debug_line(cls::DEBUG, "%s: transformation_layer have to send %s bytes in %s requests (%u block)",
                 get_name().c_str(), number(bytes).c_str(), number(count).c_str(), options_.block_size);
    }
    const bool has_requests = !to_send.empty();
    // The completion captures the generation, so one that arrives after a cleanup finds a
    // different generation_ and is ignored.
    std::function<void()> done = [self = std::weak_ptr<transformation_layer>(shared_from_this()), generation] {
      if (const auto alive = self.lock()) alive->send_completion_handler(generation);
    };
    // A batch without requests has nothing to wait for below: the batch before it went out already.
    if (handshake) discovery_->ssl_handshake(std::move(to_send), done);
    else if (has_requests) discovery_->async_send(std::move(to_send), done);
    else done();
    // Reported once per batch, as given and as transformed: for example before 1000 and after 400
    // when the filters shrink the data.
    if (const auto events = subscriber()) events->on_sent_stat(before, after);

    if (has_requests && !to_send.empty()) {
      // Nothing below took the batch (no connection): it did not go out.
      request_queue callbacks;
      {
        const outgoing_guard hold(outgoing_lock_);
        // A cleanup in the meantime already took the callbacks and reset the state, so nothing is
        // left to undo.
        if (generation != generation_) return;
        sending_ = false;
        // The waiting filter is dropped together with the batch and does not join the stack.
        batch_filter_.reset();
        callbacks = std::move(sent_callbacks_);
      }
      // Cleared outside the lock, as in cleanup, so the callbacks of the unsent requests run
      // without outgoing_lock_ held.
      to_send.clear();
      callbacks.clear();
      // wrapper has been moved out, so the next round only resumes with what is still pending.
      continue;
    }
    // The totals count only batches handed to the discovery layer.
    wire_sent_ += after;
    data_sent_ += before;
    return;
  }
}

void transformation_layer::send_completion_handler(std::uint32_t generation) {
  debug_line(cls::ERROR, "%s: %s", get_name().c_str(), "send_completion_handler");
  // The completion may come from the discovery layer's context; posting moves the work onto this
  // layer's strand, and post skips it if the layer is gone.
  post([this, generation] { send_completion_deferred(generation); });
}

void transformation_layer::send_completion_deferred(std::uint32_t generation) {
  debug_line(cls::ERROR, "%s: %s", get_name().c_str(), "send_completion1_handler: mark as read");
  request_queue sent;
  sh_outcoming_filter added;
  {
    const outgoing_guard hold(outgoing_lock_);
    // A batch of a connection that was cleaned up meanwhile.
    if (generation != generation_ || !sending_) return;
    sending_ = false;
    // The callbacks are marked sent outside the lock, after the filter for the next batch is in
    // place.
    sent = std::move(sent_callbacks_);
    // The new filter joins before the next batch is taken.
    added = std::move(batch_filter_);
    if (added) outgoing_->push_back(added);
  }
  if (added) filter_line(get_name(), added->name(), "added to outcoming stream");
  // mark_as_send runs on each carrier; clearing the queue then releases them.
  for (request* r = sent.front(); r != nullptr; r = r->next()) r->mark_as_send();
  sent.clear();
  debug_line(cls::ERROR, "%s: %s", get_name().c_str(), "send requests");
  try {
    // A failure here has no caller to rethrow to, so it is logged and the connection is dropped,
    // as in send_from_caller.
    process_more_requests(nullptr);
  } catch (const std::exception& e) {
    detail::log_error(runtime::logging::SS_NETLRTRANSFORM, get_name() + ": unable to process more requests", &e);
    cleanup();
    discovery_->disconnect();
  } catch (...) {
    detail::log_error(runtime::logging::SS_NETLRTRANSFORM, get_name() + ": unable to process more requests", nullptr);
    cleanup();
    discovery_->disconnect();
  }
}

// Resets all sending state and discards pending, cut, batched and received data; bumping
// generation_ makes any completion still on its way return early.
void transformation_layer::cleanup() {
  try {
    std::list<sh_req_wrapper> pending;
    std::shared_ptr<request_queue> cutting;
    request_queue callbacks, batch, received;
    {
      const outgoing_guard hold(outgoing_lock_);
      split_offset_ = 0;
      cutting = std::move(cutting_);
      pending.swap(pending_);
      callbacks = std::move(sent_callbacks_);
      batch = std::move(batch_);
      batch_bytes_ = 0;
      sending_ = false;
      batch_filter_.reset();
      ++generation_;
    }
    {
      const spin_guard hold(incoming_lock_);
      received = std::move(received_);
    }
    // Here, outside the locks, the callbacks of everything that did not go out run with false.
    batch.clear();
    cutting.reset();
    pending.clear();
    callbacks.clear();
  } catch (const std::exception& e) {
    exceptions::impl::log(0, runtime::logging::SS_NETLRTRANSFORM, "Unable to cleanup because of %s", &e);
  }
}

// ---- receiving ----

void transformation_layer::incoming_processing() {
  // Runs on the strand for each on_received and for on_disconnected; a run may find received_
  // empty because an earlier run already took its data.
  std::shared_ptr<incoming_stack> stack;
  request_queue data;
  {
    const spin_guard hold(incoming_lock_);
    stack = incoming_;
    data = std::move(received_);
  }
  const std::uint32_t raw = data.data_size();
  // Zero bytes skip the filters, so an empty run never reaches the subscriber.
  if (raw != 0) deliver(*stack, std::move(data), raw);
  std::uint8_t expected = 1;
  // Finalizing comes after delivery, so data received before the disconnect reaches the subscriber
  // first. Setting the flag back to 0 lets a later on_disconnected be accepted again and lets
  // on_received queue data again.
  if (disconnecting_.compare_exchange_strong(expected, 0)) finalize_disconnect();
}

void transformation_layer::deliver(const incoming_stack& stack, request_queue&& data, std::uint32_t raw) {
  std::string refused;
  try {
    // Incoming filters run from the last added to the first, the reverse of the outgoing order; a
    // filter that returns nothing stops the chain.
    for (auto f = stack.rbegin(); f != stack.rend() && !data.empty(); ++f) data = (*f)->transform(data);
  } catch (const std::exception& e) {
    refused = exceptions::impl::what(e);
  } catch (...) {
    refused = exceptions::EX_general_error;
  }
  if (refused.empty() && data.empty()) return;  // a filter waits for more input
  const auto events = subscriber();
  try {
    if (!refused.empty()) {
      // What is still queued would meet the same filter.
      {
        const spin_guard hold(incoming_lock_);
        received_.clear();
      }
      // A refusal is reported here, and then the code falls through to the disconnect below.
      if (events) events->on_filter_error(refused.c_str());
    } else {
      const std::uint32_t decoded = data.data_size();
      // Only delivered data is counted: raw bytes absorbed by a filter that is still waiting are
      // never added to wire_received_.
      wire_received_ += raw;
      data_received_ += decoded;
      if (events) {
        events->on_received_stat(raw, decoded);
        events->on_received(data);
      }
      return;
    }
  } catch (const std::exception& e) {
    detail::log_error(runtime::logging::SS_NETLRTRANSFORM, get_name() + ": unable to deliver received data", &e);
  } catch (...) {
    detail::log_error(runtime::logging::SS_NETLRTRANSFORM, get_name() + ": unable to deliver received data", nullptr);
  }
  // Reached after a refused filter or a throwing subscriber.
  discovery_->disconnect();
}

// The order matters: cleanup ends the unsent callbacks, then the filters go, then the statistics
// are logged, and the subscriber hears of the disconnect last, with the reason that
// on_disconnected saved.
void transformation_layer::finalize_disconnect() {
  try {
    debug_line(cls::ERROR, "%s: %s", get_name().c_str(), "on_disconnected_impl");
    cleanup();
    remove_all_filters();
    dead_report();
    std::string reason;
    {
      const spin_guard hold(incoming_lock_);
      reason = disconnect_reason_;
    }
    if (const auto events = subscriber()) events->on_disconnected(reason);
  } catch (const std::exception& e) {
    exceptions::impl::log(0, runtime::logging::SS_NETLRTRANSFORM, "Unable to finalize disconnect because of %s", &e);
  } catch (...) {
    exceptions::impl::log(0, runtime::logging::SS_NETLRTRANSFORM, "Unable to finalize disconnect because of %s",
                          nullptr);
  }
}

void transformation_layer::dead_report() {
  // Nothing is logged unless DEBUG3 is enabled for the subsystem, and the returned code is reused
  // for the log call.
  const unsigned code = runtime::logging::is_logged(runtime::logging::SS_NETLRTRANSFORM, cls::DEBUG3);
  if (code == 0) return;
  const std::uint64_t wire_in = wire_received_, wire_out = wire_sent_, data_in = data_received_, data_out = data_sent_;
  const runtime::timestamp_t created = discovery_->creation_timestamp();
  // A zero creation tick means there is no timestamp, so the age is left out.
  const std::string alive =
      created.value.ticks != 0 ? " (alive for " + runtime::elapsed_time(created) + ")" : std::string();
  const std::string name = get_name();
  if (data_in + data_out != 0) {
    // The ratio is wire bytes over data bytes in percent, so 1500 wire and 1000 data bytes give
    // 150; with no data bytes the ratio is left out instead of dividing by zero.
    const auto ratio = static_cast<std::uint32_t>((wire_in + wire_out) * 100 / (data_in + data_out));
    runtime::logging::log(code, "%s: dead %s/%s (%u%% %s/%s)%s", name.c_str(), number(wire_in).c_str(),
                          number(wire_out).c_str(), ratio, number(data_in).c_str(), number(data_out).c_str(),
                          alive.c_str());
  } else {
    runtime::logging::log(code, "%s: dead %s/%s (%s/%s)%s", name.c_str(), number(wire_in).c_str(),
                          number(wire_out).c_str(), number(data_in).c_str(), number(data_out).c_str(), alive.c_str());
  }
}

// ---- events of the discovery layer ----

void transformation_layer::on_connected(bool ok, const std::string& reason) {
  // The counters restart for each connection, so dead_report covers only the last one; the
  // subscriber is told on the strand.
  wire_received_ = 0;
  wire_sent_ = 0;
  data_received_ = 0;
  data_sent_ = 0;
  post([this, ok, reason] {
    if (const auto events = subscriber()) events->on_connected(ok, reason);
  });
}

void transformation_layer::on_received(request_queue& data) {
  // Once a disconnect is under way, new data is dropped, but a processing run is still posted.
  if (disconnecting_ == 0) {
    const spin_guard hold(incoming_lock_);
    received_.push_back(std::move(data));
  }
  post([this] { incoming_processing(); });
}

void transformation_layer::on_disconnected(const std::string& reason) {
  debug_line(cls::ERROR, "%s: %s \"%s\"", get_name().c_str(), "on_disconnected", reason.c_str());
  std::uint8_t expected = 0;
  // Only the first disconnect is handled until incoming_processing finalizes it and resets the
  // flag.
  if (!disconnecting_.compare_exchange_strong(expected, 1)) {
    debug_line(cls::ERROR, "%s: %s", get_name().c_str(), "duplicate on_disconnected");
    return;
  }
  {
    const spin_guard hold(incoming_lock_);
    disconnect_reason_ = reason;
  }
  // Processing is posted instead of finalizing here, so it runs after the incoming runs already
  // queued on the strand.
  post([this] { incoming_processing(); });
}

void transformation_layer::on_notify() {
  post([this] {
    if (const auto events = subscriber()) events->on_notify();
  });
}

// ---- forwarded to the discovery layer ----

void transformation_layer::async_connect(const std::string& spec) { discovery_->async_connect(spec); }
void transformation_layer::async_connect_current(bool wrap) { discovery_->async_connect_current(wrap); }
void transformation_layer::async_connect_next(bool wrap) {
  // Pending and unsent data of the current connection is discarded, and its callbacks ended,
  // before the next connection attempt.
  cleanup();
  discovery_->async_connect_next(wrap);
}
void transformation_layer::attach(const stream_socket_ptrs_variant& socket) { discovery_->attach(socket); }
void transformation_layer::disconnect() { discovery_->disconnect(); }
void transformation_layer::advance_idle_timeout() { discovery_->advance_idle_timeout(); }
void transformation_layer::set_idle_timeout(const runtime::timegap_t& timeout) { discovery_->set_idle_timeout(timeout); }
void transformation_layer::set_ssl_context(const std::shared_ptr<tls::context>& context) {
  discovery_->set_ssl_context(context);
}
void transformation_layer::set_on_invalid_cert_callback(const stream::on_invalid_cert_callback& callback) {
  discovery_->set_on_invalid_cert_callback(callback);
}
void transformation_layer::set_explore_settings(const discovery::explorer_settings& settings) {
  discovery_->set_explore_settings(settings);
}
std::string transformation_layer::get_name() const { return discovery_->get_name(); }
std::string transformation_layer::get_name(bool with_scheme, bool resolve, bool with_port) const {
  return discovery_->get_name(with_scheme, resolve, with_port);
}
std::string transformation_layer::get_mac(const ifaddrs_t& interfaces) const { return discovery_->get_mac(interfaces); }
void transformation_layer::get_stat(socket_stat_t& stat) const { discovery_->get_stat(stat); }
runtime::timestamp_t transformation_layer::creation_timestamp() const { return discovery_->creation_timestamp(); }
sh_strand transformation_layer::get_strand() const { return strand_; }

void transformation_layer::get_traffic_stat(std::uint64_t& wire_received, std::uint64_t& wire_sent,
                                            std::uint64_t& data_received, std::uint64_t& data_sent) const {
  wire_received = wire_received_;
  wire_sent = wire_sent_;
  data_received = data_received_;
  data_sent = data_sent_;
}

}  // namespace network
