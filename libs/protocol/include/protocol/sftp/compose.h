// The writer of one SFTP request packet into a request queue. Parameters go into storage
// reserved up front (one allocation for a usual request); the data of a WRITE is linked behind
// them without copying. The request id is written just before sending, the length and type by
// finish().
//
//   compose::cmd_builder b(SSH_FXP_CLOSE, true);
//   b.create_header_request(compose::cmd_builder::calc_param_size(handle));
//   b.serialize_param(handle);
//   b.set_id(7);
//   network::request_queue packet = b.finish();
//
// Misuse raises BUG_exception "assertion failed: %s".
#pragma once

#include <cstdint>

#include "network/requests/request_queue.h"
#include "runtime/text/lstr.h"

namespace network::proto::sftp {

struct attributes_t;
struct name_t;

namespace commands::compose {

class cmd_builder {
 public:
  // `generate_id`: the packet carries a request id (every request but INIT).
  cmd_builder(unsigned char type, bool generate_id) : type_(type), generate_id_(generate_id) {}
  cmd_builder(cmd_builder&&) noexcept = default;
  cmd_builder& operator=(cmd_builder&&) noexcept = default;

  unsigned char type() const { return type_; }

  // The room a parameter takes.
  static unsigned calc_param_size(const runtime::lstr_t& text);
  static unsigned calc_param_size(const attributes_t& attrs);
  static unsigned calc_param_size(const name_t& name);

  // The first request, with room for the header (length, type and, with an id, the id) and
  // `param_size` bytes of parameters; it replaces anything composed so far.
  void create_header_request(unsigned param_size);
  // Room for the next parameters: the header request while there is none, else a new request.
  void reserve(unsigned param_size);
  void serialize_param(const runtime::lstr_t& text);
  void serialize_param(const attributes_t& attrs);
  void serialize_param(const name_t& name);
  void add_uint32(std::uint32_t value);
  void add_uint64(std::uint64_t value);
  // Links the requests of `data` behind the parameters; later parameters need reserve().
  void append_queue(request_queue&& data);

  // Writes the request id; once, and only into a packet that carries one.
  void set_id(std::uint32_t id);
  // Writes the length and the type and hands the packet over; the builder is spent.
  request_queue finish();

 private:
  char* claim(unsigned length);

  request_queue queue_;
  unsigned room_ = 0;  // reserved bytes left in the last request
  unsigned char type_;
  bool generate_id_;
};

}  // namespace commands::compose
}  // namespace network::proto::sftp
