// The writer of one outgoing command line in a request queue:
//
//   <name>[ N | T<body length>][ <parameters>]CR LF[<body>CR LF]
//
// The header is assembled in place in requests with reserved room; body pieces travel behind
// it as requests of their own and are never copied. The text protocol layer puts the sequence
// number in front when it sends the queue.
//
//   network::proto::cmd_builder b("SFTP", true, std::move(done));
//   b.reserve(network::proto::cmd_builder::calc_param_size(fs_name) + 3);
//   b.append_space();
//   b.serialize_param(fs_name, true);
//   b.body(std::move(packet));
//   send(b.get());
//
// Parameters: text from a peer or a user is always written quoted (serialize_param with
// `quote` true), so that it cannot hold a blank, CR or LF and cannot split or end the line;
// unquoted parameters are only for text the program makes itself and knows to be plain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "network/requests/request_queue.h"
#include "runtime/text/lstr.h"
#include "runtime/utils/shared_char_array.h"

namespace network::proto {

class cmd_builder {
 public:
  using callback_type = request_queue::request::callback_type;

  // A body must be shorter than this: its length has nine digits of room.
  static constexpr std::uint64_t max_body_size = 999999999;

  // The name is not copied: it stays alive until get() has run. `has_a_body`: the line carries
  // a data descriptor ("N" without body pieces, "T<length>" with). The callback runs when the
  // request that ends the command is released, sent or not.
  cmd_builder(const runtime::lstr_t& name, bool has_a_body);
  cmd_builder(const runtime::lstr_t& name, bool has_a_body, callback_type&& callback);
  cmd_builder(cmd_builder&& other) noexcept = default;

  // Append one body piece behind the others (BUG_exception on a builder without descriptor,
  // and for a body that would reach 1,000,000,000 bytes).
  cmd_builder& body(std::string&& piece);
  cmd_builder& body(request_queue&& pieces);
  cmd_builder& body(const runtime::shared_char_array& piece, unsigned size);
  cmd_builder& body(const std::shared_ptr<std::string>& piece);
  cmd_builder& body(const std::shared_ptr<void>& piece, unsigned size);
  // The bytes of the body pieces so far.
  std::uint32_t body_size() const { return static_cast<std::uint32_t>(body_bytes_); }

  // Finishes the command; the builder is spent afterwards.
  request_queue get();

  // Adding parameters: reckon the room of a batch (for each parameter one blank plus
  // calc_param_size of its text, or 10 for a number; plus 2 for the CR LF of get), reserve it,
  // then write each parameter with append_space and serialize_param or append_number. Every
  // writer raises BUG_exception rather than write beyond the reserved room.
  //
  // The room of the quoted form of a text.
  static unsigned calc_param_size(const runtime::lstr_t& text);
  // The first batch makes the header request (create_header_request), a later one appends a
  // request of that room.
  void reserve(unsigned room);
  // A header request with room for the name, the descriptor and `room` more bytes; it replaces
  // any earlier header.
  void create_header_request(unsigned room);
  void append(const char* data, unsigned length);
  void append_space();
  // Quoted (runtime::quote_string), or plain: bytes from blank to tilde as they are, others as
  // "%" and two hexadecimal digits.
  void serialize_param(const runtime::lstr_t& text, bool quote);
  void append_number(unsigned value);

 private:
  // Room left in the last header request, checked before every write.
  char* claim(unsigned length);
  // Raises unless a piece of `size` bytes may follow.
  void check_body(std::uint64_t size) const;
  void add_body(request_queue&& piece, std::uint64_t size);
  // The bytes set aside at the front of the header for the name and the descriptor.
  unsigned set_aside() const { return name_.length + 11; }

  runtime::lstr_t name_;
  callback_type callback_;
  request_queue queue_;
  request_queue body_;
  bool has_a_body_;
  unsigned room_ = 0;
  std::uint64_t body_bytes_ = 0;
};

}  // namespace network::proto
