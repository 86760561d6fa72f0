// The reply packets the client parses: each is made when its type byte arrives, fed the bytes
// of its packet as they come and executed once the body that carries it has ended.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/text/lstr.h"
#include "sftp/client_impl.h"

namespace network::proto::sftp::commands {

enum class parse_result_t { more, complete };

class if_command_t {
 public:
  virtual ~if_command_t();
  // The lowest negotiated version that accepts the packet.
  virtual unsigned required_version() const = 0;
  // Consumes bytes of the packet from the front of the view.
  virtual parse_result_t parse(runtime::lstr_t& view) = 0;
  // Applies the reply to the client.
  virtual void execute() = 0;
};

using sh_command_t = std::shared_ptr<if_command_t>;

// The packet type and the count of packet bytes not yet consumed, which belongs to the body
// writer and which every field read lowers.
class command_base_impl_t : public if_command_t {
 public:
  command_base_impl_t(unsigned char type, unsigned& missing) : type_(type), missing_(missing) {}

  unsigned char type() const { return type_; }
  unsigned missing() const { return missing_; }
  // bad_message "unexpected end of packet #%u" unless the packet has `bytes` left.
  void need(std::uint64_t bytes) const;
  // Counts bytes off the packet, after need().
  void consume(unsigned bytes);

 private:
  unsigned char type_;
  unsigned& missing_;
};

// The command of a packet type; empty for a type the client does not accept.
sh_command_t make_command(unsigned char type, client_t::impl_t& peer, unsigned& missing);

}  // namespace network::proto::sftp::commands
