/*
 * Parameter-count checks and small helpers for command handlers, plus a base handler that keeps a
 * parsed command's parameters, body size and sequence number. parse() stores the header,
 * body_piece_arrived() turns received byte counts into a speed for the hook and every watcher, and
 * execute() hands the body over and runs the command. The virtual hooks do nothing by default.
 */
#include "protocol/command/handler.h"

#include <cstdio>
#include <utility>

#include "protocol/records/errors.h"
#include "protocol/records/params.h"
#include "runtime/random/random.h"
#include "runtime/text/number.h"
#include "runtime/time/timegap.h"
#include "runtime/time/timers.h"

namespace network::proto {

using exceptions_namespace::text_protocol_error;

void check_param_number(const char* command, const std::vector<std::string>& params, unsigned first, unsigned second,
                        bool range) {
  const auto received = static_cast<unsigned>(params.size());
  // In range mode a second of 0 means no upper bound, so first 2 accepts 5 parameters; otherwise
  // the count must equal first or second.
  if (range) {
    if (received < first)
      text_protocol_error::raise("command %s wants %u parameter%s at least instead of %u received", command, first,
                                 plural_suffix(first, "s", ""), received);
    if (second != 0 && received > second)
      text_protocol_error::raise("command %s wants no more than %u parameter%s instead of %u received", command, second,
                                 plural_suffix(second, "s", ""), received);
  } else if (received != first && received != second) {
    text_protocol_error::raise("command %s wants %u or %u parameters instead of %u received", command, first, second,
                               received);
  }
}

void load_8hex(std::vector<std::string>::const_iterator& it, std::vector<std::string>::const_iterator end,
               unsigned out[8]) {
  // With fewer than 8 words left nothing is read; on success the iterator ends just past the
  // eighth word.
  if (end - it < 8)
    text_protocol_error::raise("8 hexadecimal words wanted instead of %u left", static_cast<unsigned>(end - it));
  for (int i = 0; i < 8; ++i, ++it) out[i] = runtime::hex_string_to_num(*it);
}

std::string make_random_uns8(unsigned out[8]) {
  char text[8 * 9];
  for (int i = 0; i < 8; ++i) {
    out[i] = runtime::random::rand();
    // Each word takes 8 hex digits, and the first seven add a space whose NUL the next word
    // overwrites, so the text is 8*8+7 = 71 bytes.
    std::snprintf(text + 9 * i, 10, i < 7 ? "%08x " : "%08x", out[i]);
  }
  return std::string(text, 71);
}

namespace cmd::handler {

void progress_watcher::iface::arrived_updated(unsigned) {}
void progress_watcher::iface::speed_updated(unsigned) {}
progress_watcher::iface::~iface() = default;

base_impl::~base_impl() = default;

bool base_impl::arrived(const std::string&) { return has_data_descriptor(); }

void base_impl::parse(unsigned seq, boost::optional<unsigned> body_size,
                      const boost::iterator_range<const char*>& params) {
  params_ = params;
  body_size_ = body_size.value_or(0);
  seq_ = seq;
  has_body_ = body_size.has_value();
  on_parsed();
  // The start time is taken after on_parsed(), and only for commands with a body.
  if (has_body_) parsed_at_ = runtime::timers::system();
}

void base_impl::body_piece_arrived(unsigned body_size, unsigned received) {
  const auto elapsed =
      runtime::timegap_t::from_ticks(static_cast<std::int64_t>(runtime::timers::system() - parsed_at_));
  const auto seconds = static_cast<unsigned>(elapsed.get(0, 0));
  // received is divided by the whole count from elapsed.get(0, 0), and the speed stays 0 while
  // that count is 0: 6000 bytes over 3 gives 2000.
  const unsigned speed = seconds != 0 ? received / seconds : 0;
  on_progress(body_size, received, speed);
  for (const progress_watcher::sh_iface& watcher : watchers_) {
    watcher->arrived_updated(received);
    watcher->speed_updated(speed);
  }
}

void base_impl::execute(std::vector<char>& body) {
  const bool kept = has_body_;
  // The caller's body is swapped into body_ for run(). It stays there unless run() changed
  // has_body_; in that case the swap is undone and the flag restored.
  if (&body != &body_) body.swap(body_);
  run();
  if (has_body_ != kept) {
    if (&body != &body_) body.swap(body_);
    has_body_ = kept;
  }
}

void base_impl::on_parsed() {}
void base_impl::on_progress(unsigned, unsigned, unsigned) {}
bool base_impl::has_data_descriptor() { return false; }

std::string unknown_command::message(const std::string& name) { return "unknown command \"" + name + "\""; }

}  // namespace cmd::handler
}  // namespace network::proto
