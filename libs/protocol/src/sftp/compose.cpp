/*
 * Composes request packets into a request_queue. The header request holds the 4-byte length at
 * offset 0, the type byte at offset 4 and, while an id is still wanted, 4 bytes of id at offset 5.
 * Callers size the room first, through create_header_request or reserve with calc_param_size and
 * fixed widths, then write the parameters in the same order through claim. claim hands out bytes
 * at the end of the last request and raises a BUG_exception when the room would be exceeded.
 * set_id must come before finish, which fills in the length and the type.
 */
#include "protocol/sftp/compose.h"

#include <cstring>
#include <limits>

#include "protocol/sftp/attributes.h"
#include "runtime/exceptions/kinds.h"
#include "sftp/wire.h"

namespace network::proto::sftp::commands::compose {
namespace {

using ::exceptions_namespace::BUG_exception;
using reserved_request = network::impl::request_with_reserved_size;

// The builder's own requests are made by create(), which gives requests with reserved room.
reserved_request& reserved(request_queue::request* r) { return *static_cast<reserved_request*>(r); }

// claim writes only into the last request of the queue.
request_queue::request* last(const request_queue& queue) {
  request_queue::request* r = queue.front();
  while (r != nullptr && r->next() != nullptr) r = r->next();
  return r;
}

// The packet's length field is 32 bits wide.
unsigned checked_size(std::uint64_t size) {
  if (size >= std::numeric_limits<std::uint32_t>::max())
    BUG_exception::raise("assertion failed: %s", "size < std::numeric_limits<uint32_t>::max()");
  return static_cast<unsigned>(size);
}

}  // namespace

// A string is written as its 4-byte length followed by its bytes, so "abc" takes 7 bytes.
unsigned cmd_builder::calc_param_size(const runtime::lstr_t& text) {
  if (text.length >= std::numeric_limits<std::uint32_t>::max() - 4)
    BUG_exception::raise("assertion failed: %s", "param.Len < std::numeric_limits<uint32_t>::max()");
  return 4 + text.length;
}

unsigned cmd_builder::calc_param_size(const attributes_t& attrs) { return checked_size(attrs.encoded_size()); }

unsigned cmd_builder::calc_param_size(const name_t& name) { return checked_size(name.encoded_size()); }

// Example: with an id and 7 bytes of parameters, the request holds 16 bytes, of which 9 are marked
// as used and 7 are left as room.
void cmd_builder::create_header_request(unsigned param_size) {
  const unsigned header = generate_id_ ? 9 : 5;
  queue_.assign(request_queue::request::create(header + param_size, request_queue::request::callback_type()));
  // The header bytes count as used, so the first claim starts right after them.
  reserved(queue_.front()).advance_end(header);
  room_ = param_size;
}

// room_ is replaced, not added to: whatever room is left in the previous request is no longer
// used, since claim writes only into the new last request.
void cmd_builder::reserve(unsigned param_size) {
  if (queue_.empty()) {
    create_header_request(param_size);
    return;
  }
  if (param_size == 0) return;
  queue_.push_back(request_queue::request::create(param_size, request_queue::request::callback_type()));
  room_ = param_size;
}

// The pointer returned is the old end of the used bytes, and the end then moves forward by length.
char* cmd_builder::claim(unsigned length) {
  if (queue_.empty()) BUG_exception::raise("assertion failed: %s", "!queue_.empty()");
  if (length > room_) BUG_exception::raise("assertion failed: %s", "length <= room_");
  reserved_request& r = reserved(last(queue_));
  const asio::mutable_buffer used = r.mutable_buffer();
  r.advance_end(length);
  room_ -= length;
  return static_cast<char*>(used.data()) + used.size();
}

void cmd_builder::serialize_param(const runtime::lstr_t& text) {
  char* at = claim(calc_param_size(text));
  wire::put_u32(at, text.length);
  if (text.length != 0) std::memcpy(at + 4, text.data, text.length);
}

// The flags word comes first, followed by each field whose flag is set, in this order.
void cmd_builder::serialize_param(const attributes_t& attrs) {
  const std::uint32_t flags = attrs.flags();
  add_uint32(flags);
  if (flags & attributes_t::SIZE) add_uint64(*attrs.size);
  if (flags & attributes_t::UIDGID) {
    add_uint32(*attrs.uid);
    add_uint32(*attrs.gid);
  }
  if (flags & attributes_t::PERMISSIONS) add_uint32(*attrs.permissions);
  if (flags & attributes_t::ACMODTIME) {
    add_uint32(*attrs.atime);
    add_uint32(*attrs.mtime);
  }
  if (flags & attributes_t::EXTENDED) {
    add_uint32(static_cast<std::uint32_t>(attrs.extended.size()));
    for (const auto& [type, data] : attrs.extended) {
      serialize_param(type);
      serialize_param(data);
    }
  }
}

void cmd_builder::serialize_param(const name_t& name) {
  serialize_param(name.filename);
  serialize_param(name.longname);
  serialize_param(name.attrs);
}

void cmd_builder::add_uint32(std::uint32_t value) { wire::put_u32(claim(4), value); }

void cmd_builder::add_uint64(std::uint64_t value) { wire::put_u64(claim(8), value); }

// With room_ set to 0, any further claim raises. The appended data still counts toward the total
// computed in finish.
void cmd_builder::append_queue(request_queue&& data) {
  if (queue_.empty()) BUG_exception::raise("assertion failed: %s", "!queue_.empty()");
  queue_.push_back(std::move(data));
  room_ = 0;
}

// The id goes just after the length and the type byte. A builder with no requests is given an
// empty header first.
void cmd_builder::set_id(std::uint32_t id) {
  if (!generate_id_) BUG_exception::raise("assertion failed: %s", "generate_id_ && \"id not required or already set\"");
  if (queue_.empty()) create_header_request(0);
  wire::put_u32(static_cast<char*>(queue_.front()->mutable_buffer().data()) + 5, id);
  generate_id_ = false;
}

// The length excludes its own 4 bytes. Example: a 9-byte header followed by a 7-byte path gives 16
// bytes in all and a length of 12.
request_queue cmd_builder::finish() {
  if (queue_.empty()) create_header_request(0);
  if (generate_id_)
    BUG_exception::raise("assertion failed: %s", "!generate_id_ && \"id must be set before serializing\"");
  std::uint64_t total = 0;
  for (auto* r = queue_.front(); r != nullptr; r = r->next()) total += r->const_buffer().size();
  char* at = static_cast<char*>(queue_.front()->mutable_buffer().data());
  wire::put_u32(at, checked_size(total - 4));
  at[4] = static_cast<char>(type_);
  return std::move(queue_);
}

}  // namespace network::proto::sftp::commands::compose
