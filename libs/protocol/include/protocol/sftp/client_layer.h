// The SFTP channel of one text-protocol connection: one client per VFS name, and the body
// writers that turn received "SFTP" command bodies into replies for them.
//
// Every packet travels as the body of a command "SFTP" whose one parameter is the VFS name
// (quoted); the body is exactly one packet. The owner of the connection supplies the sender,
// lists the VFS names the peer serves and routes what it receives:
//
//   auto writer = layer.make_body_writer(vfs);     // when an "SFTP" header has been parsed
//   parser.set_body_writer(writer);                // every body piece goes to writer->write
//   writer->complete();                            // when the command is complete
//
// Exceptions of write and complete (sftp_error, bad_message) mean the peer broke the channel;
// the writer then ignores whatever else it is given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/command/body_writer.h"
#include "protocol/sftp/client.h"

namespace network::proto::sftp {

class if_body_writer_t : public network::proto::body_writer_iface {
 public:
  // Runs the reply once the whole body has arrived.
  virtual void complete() = 0;
};

using sh_body_writer = std::shared_ptr<if_body_writer_t>;

class client_layer_t {
 public:
  // `name` opens every log line of the channel.
  client_layer_t(sender_t&& sender, std::string&& name);
  // Releases the clients: operations still outstanding hear "no connection" or "connection
  // lost" once nothing else holds their client.
  ~client_layer_t();
  client_layer_t(const client_layer_t&) = delete;
  client_layer_t& operator=(const client_layer_t&) = delete;

  // The VFS names for which clients may be made, compared without letter case; clients made
  // already stay.
  void set_vfs_list(std::vector<std::string>&& list);
  // In ascending order without letter case.
  std::vector<std::string> get_vfs_list() const;

  // The client of a VFS, made (and INIT sent through the sender) on first use; empty when the
  // VFS has no client and is not listed. The sender is called under the layer's lock and must
  // not call back into the layer.
  sh_client_t get_client(const std::string& vfs);
  // A writer for the body of one received "SFTP" command; sftp_error "unexpected VFS \"%s\"
  // requested" when the VFS has no client. The writer does not keep its client alive.
  sh_body_writer make_body_writer(const std::string& vfs);

 private:
  struct impl_t;
  std::unique_ptr<impl_t> impl_;
};

}  // namespace network::proto::sftp
