/*
 * Sends an ALIVE command through a caller-supplied function once per period, carrying the latest
 * arrived and speed counts and the sender's name, and passes each update of those counts to
 * registered progress functions. create must be used: it arms the first wait, which needs
 * shared_from_this and so cannot run in the constructor. Each timer handler arms the next wait
 * before it sends.
 */
#include "protocol/layer/alive_sender.h"

#include "protocol/command/builder.h"
#include "runtime/utils/closures.h"

namespace network::proto {

std::shared_ptr<alive_sender> alive_sender::create(asio::io_context& io, const std::string& name,
                                                   const send_function& send, runtime::timegap_t period) {
  std::shared_ptr<alive_sender> sender(new alive_sender(io, name, send, period));
  sender->schedule();
  return sender;
}

alive_sender::alive_sender(asio::io_context& io, const std::string& name, const send_function& send,
                           runtime::timegap_t period)
    : timer_(timers::steady::create(io)), name_(name), send_(send), period_(period) {}

// The timer goes with the sender: a wait in progress ends with operation_aborted and its
// handler finds the sender gone.
alive_sender::~alive_sender() = default;

// Counts may be stored from any thread; the progress functions run on the storing thread with both
// current values.
void alive_sender::arrived_updated(unsigned n) {
  arrived_.store(n, std::memory_order_relaxed);
  progress();
}

void alive_sender::speed_updated(unsigned n) {
  speed_.store(n, std::memory_order_relaxed);
  progress();
}

void alive_sender::add_progress_function(progress_function fn) { progress_functions_.push_back(std::move(fn)); }

void alive_sender::progress() {
  const unsigned arrived = arrived_.load(std::memory_order_relaxed);
  const unsigned speed = speed_.load(std::memory_order_relaxed);
  for (const progress_function& fn : progress_functions_) fn(arrived, speed);
}

void alive_sender::schedule() {
  timer_->expires_after(period_);
  timer_->async_wait(runtime::closures::weak::closure<alive_sender, void, const std::error_code&>(
      shared_from_this(), &alive_sender::on_timer));
}

void alive_sender::on_timer(const std::error_code& error) {
  // Any error, including the abort caused by destroying the timer, ends the cycle with no further
  // wait.
  if (error) return;
  schedule();
  cmd_builder builder("ALIVE", false);
  builder.reserve(cmd_builder::calc_param_size(name_) + 25);
  builder.append_space();
  builder.append_number(arrived_.load(std::memory_order_relaxed));
  builder.append_space();
  builder.append_number(speed_.load(std::memory_order_relaxed));
  builder.append_space();
  builder.serialize_param(name_, true);
  send_(builder.get());
}

}  // namespace network::proto
