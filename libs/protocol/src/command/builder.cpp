/*
 * Builds one outgoing command as a request_queue: a header line holding the name, an optional body
 * descriptor and the parameters, then any body pieces and a closing CRLF. The header goes into
 * reserved requests: reserve() makes room, claim() hands out bytes at the end of the last request,
 * and room_ tracks what is left of it. The first request begins with a set-aside area, which get()
 * fills with the name and descriptor once the body length is known. Parameters must fit room
 * reserved beforehand, as calc_param_size measures it, and get() moves the finished queue out.
 */
#include "protocol/command/builder.h"

#include <cstring>

#include "runtime/exceptions/kinds.h"
#include "runtime/text/number.h"
#include "runtime/text/quote.h"

namespace network::proto {
namespace {

using ::exceptions_namespace::BUG_exception;
using reserved_request = network::impl::request_with_reserved_size;
using callback_type = cmd_builder::callback_type;

// Header requests are made by create(), which gives requests with reserved room.
reserved_request& reserved(request_queue::request* r) { return *static_cast<reserved_request*>(r); }

// Follows next() from the front to the last request, which is where claim() writes.
request_queue::request* last(const request_queue& queue) {
  request_queue::request* r = queue.front();
  while (r != nullptr && r->next() != nullptr) r = r->next();
  return r;
}

// Where the next byte of a reserved request goes.
char* end_of(request_queue::request* r) {
  const asio::mutable_buffer used = r->mutable_buffer();
  return static_cast<char*>(used.data()) + used.size();
}

}  // namespace

cmd_builder::cmd_builder(const runtime::lstr_t& name, bool has_a_body) : name_(name), has_a_body_(has_a_body) {}

cmd_builder::cmd_builder(const runtime::lstr_t& name, bool has_a_body, callback_type&& callback)
    : name_(name), callback_(std::move(callback)), has_a_body_(has_a_body) {}

void cmd_builder::check_body(std::uint64_t size) const {
  if (!has_a_body_) BUG_exception::raise("assertion failed: %s", "has_a_body_");
  if (body_bytes_ + size > max_body_size)
    BUG_exception::raise("assertion failed: %s", "body_size() + size <= max_body_size");
}

void cmd_builder::add_body(request_queue&& piece, std::uint64_t size) {
  body_bytes_ += size;
  body_.push_back(std::move(piece));
}

cmd_builder& cmd_builder::body(std::string&& piece) {
  check_body(piece.size());
  // The size is read before the string is moved into the request.
  const std::uint64_t size = piece.size();
  add_body(request_queue::request::take(std::move(piece), callback_type()), size);
  return *this;
}

cmd_builder& cmd_builder::body(request_queue&& pieces) {
  const std::uint64_t size = pieces.data_size();
  check_body(size);
  add_body(std::move(pieces), size);
  return *this;
}

cmd_builder& cmd_builder::body(const runtime::shared_char_array& piece, unsigned size) {
  check_body(size);
  // An empty piece is queued as an empty request made by create(0), not as one pointing at the
  // shared data.
  add_body(size != 0 ? request_queue::request::create_sptr(piece, size, callback_type())
                     : request_queue::request::create(0, callback_type()),
           size);
  return *this;
}

cmd_builder& cmd_builder::body(const std::shared_ptr<std::string>& piece) {
  const std::uint64_t size = piece ? piece->size() : 0;
  check_body(size);
  add_body(size != 0 ? request_queue::request::create_sptr(std::shared_ptr<const std::string>(piece), callback_type())
                     : request_queue::request::create(0, callback_type()),
           size);
  return *this;
}

cmd_builder& cmd_builder::body(const std::shared_ptr<void>& piece, unsigned size) {
  check_body(size);
  add_body(size != 0 ? request_queue::request::create_sptr(piece, size, callback_type())
                     : request_queue::request::create(0, callback_type()),
           size);
  return *this;
}

unsigned cmd_builder::calc_param_size(const runtime::lstr_t& text) {
  // Empty text still reserves 2 bytes. Otherwise each byte's quoted length comes from qs_tab, so
  // the sum is the room the quoted form can need.
  if (text.length == 0) return 2;
  unsigned room = 0;
  for (std::uint32_t i = 0; i < text.length; ++i)
    room += runtime::quotes::qs_tab[static_cast<unsigned char>(text.data[i])].length;
  return room;
}

void cmd_builder::reserve(unsigned room) {
  if (queue_.empty()) {
    create_header_request(room);
    return;
  }
  if (room == 0) return;  // nothing to add room for (and create(0) makes no room at all)
  queue_.push_back(request_queue::request::create(room, callback_type()));
  // room_ now counts only the new request, because claim() writes into the last one; room left in
  // the earlier request stays unused.
  room_ = room;
}

void cmd_builder::create_header_request(unsigned room) {
  queue_.assign(request_queue::request::create(set_aside() + room, callback_type()));
  // The set-aside bytes count as used at once, so parameters follow them; get() later moves the
  // start forward past whatever the name and descriptor leave unfilled.
  reserved(queue_.front()).advance_end(set_aside());
  room_ = room;
}

char* cmd_builder::claim(unsigned length) {
  if (queue_.empty()) BUG_exception::raise("assertion failed: %s", "!queue_.empty()");
  if (length > room_) BUG_exception::raise("assertion failed: %s", "length <= room_");
  request_queue::request* r = last(queue_);
  char* at = end_of(r);
  reserved(r).advance_end(length);
  room_ -= length;
  return at;
}

void cmd_builder::append(const char* data, unsigned length) {
  char* at = claim(length);
  if (length != 0) std::memcpy(at, data, length);
}

void cmd_builder::append_space() { *claim(1) = ' '; }

void cmd_builder::serialize_param(const runtime::lstr_t& text, bool quote) {
  if (quote) {
    // The quoted form is at most calc_param_size bytes: claim that, give back what is unused.
    const unsigned room = calc_param_size(text);
    char* at = claim(room);
    const unsigned written = runtime::quote_string(text.data, text.length, at);
    // The negative step gives back the unused tail: with room 10 and 6 bytes written, the end
    // moves back by 4 and room_ gets 4 back.
    reserved(last(queue_)).advance_end(static_cast<long>(written) - static_cast<long>(room));
    room_ += room - written;
    return;
  }
  // Printable ASCII before the first other byte is copied as is. After that, printable bytes are
  // still copied and every other byte is quoted on its own. All of it must fit the reserved room.
  std::uint32_t plain = 0;
  while (plain < text.length && text.data[plain] >= 0x20 && text.data[plain] <= 0x7E) ++plain;
  append(text.data, plain);
  if (plain == text.length) return;
  std::string rest;
  for (std::uint32_t i = plain; i < text.length; ++i) {
    const char c = text.data[i];
    if (c >= 0x20 && c <= 0x7E)
      rest += c;
    else
      runtime::quote_string(&c, 1, rest);
  }
  append(rest.data(), static_cast<unsigned>(rest.size()));
}

void cmd_builder::append_number(unsigned value) {
  // Ten digits hold any 32-bit value, such as 4294967295.
  char digits[10];
  const unsigned n = runtime::add_number_to_string(value, digits);
  append(digits, n);
}

request_queue cmd_builder::get() {
  // A command with nothing reserved still gets a header request, with just the 2 bytes for the
  // CRLF.
  if (queue_.empty()) create_header_request(2);
  append("\r\n", 2);
  reserved_request& first = reserved(queue_.front());
  if (has_a_body_ && body_.empty()) {
    // When a body is declared but no pieces were added, the header starts 9 bytes into the
    // set-aside area and holds the name plus " N"; the callback goes on the last header request.
    first.advance_begin(9);
    char* at = static_cast<char*>(first.mutable_buffer().data());
    std::memcpy(at, name_.data, name_.length);
    std::memcpy(at + name_.length, " N", 2);
    if (callback_) last(queue_)->set_callback(std::move(callback_));
  } else if (has_a_body_) {
    char descriptor[11] = {' ', 'T'};
    const unsigned digits = runtime::add_number_to_string(static_cast<unsigned>(body_bytes_), descriptor + 2);
    // Longer sizes skip fewer bytes: body_bytes_ 250 has 3 digits, so 6 bytes are skipped before
    // the name and " T250".
    first.advance_begin(9 - digits);
    char* at = static_cast<char*>(first.mutable_buffer().data());
    std::memcpy(at, name_.data, name_.length);
    std::memcpy(at + name_.length, descriptor, 2 + digits);
    // The body ends with its own CRLF request, which carries the callback, so that request is the
    // last one sent.
    body_.push_back(request_queue::request::create_cloned("\r\n", 2, std::move(callback_)));
    queue_.push_back(std::move(body_));
  } else {
    // With no body, 11 bytes are skipped and only the name is written.
    first.advance_begin(11);
    std::memcpy(first.mutable_buffer().data(), name_.data, name_.length);
    if (callback_) last(queue_)->set_callback(std::move(callback_));
  }
  return std::move(queue_);
}

}  // namespace network::proto
