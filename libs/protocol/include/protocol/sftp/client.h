// The asynchronous client of one remote file tree (a VFS) that the peer serves over the SFTP
// channel of a text-protocol connection.
//
// Every operation takes a callback, which runs exactly once with the outcome: the status
// code of the server's STATUS reply (0 is success), or {6, "no connection", "en"} for a
// request that never went out and {7, "connection lost", "en"} for one whose answer never
// came, when the client goes or the reply cannot be used. Reads and directory listings call
// theirs more than once: see read and readdir.
//
// Requests made before the server's VERSION reply wait and go out in their order once it has
// arrived. Clients are made by the client layer (client_layer.h), which sends INIT and feeds
// the replies; callbacks run on the thread that feeds them (or that destroys the client), and
// operations may be called from any thread, callbacks included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/requests/request_queue.h"
#include "protocol/sftp/attributes.h"
#include "runtime/text/lstr.h"

namespace network::proto::sftp {

// The outcome of an operation.
struct error_t {
  std::uint32_t code = 0;
  std::string message;
  std::string language;

  bool operator==(const error_t&) const = default;
};

// Sends one packet as a text-protocol command and returns that command's sequence number.
using sender_t = std::function<unsigned(network::request_queue&&)>;

using open_callback_t = std::function<void(std::string&& handle, const error_t&)>;
using read_callback_t = std::function<void(const runtime::lstr_t& piece, const error_t&)>;
using status_callback_t = std::function<void(const error_t&)>;
// Returns whether more entries are wanted.
using readdir_callback_t = std::function<bool(name_t&& entry, const error_t&)>;
using stat_callback_t = std::function<void(attributes_t&& attrs, const error_t&)>;

class client_t {
 public:
  // The state of a client, for the client layer.
  class impl_t;

  static std::shared_ptr<client_t> create();

  virtual ~client_t();
  virtual impl_t& impl() = 0;

  // No callback: the reply is consumed without effect.
  virtual void close(std::string handle) = 0;
  // `flags`: runtime::file::oflags_t bits, exactly one of read-write, read-only and write-only
  // (BUG_exception "invalid access mode in #%d flags" after the callback has heard code 7),
  // create, truncate and exclusive create; no-sharing has no SFTP counterpart.
  virtual void open(std::string path, int flags, attributes_t attrs, open_callback_t callback) = 0;
  // The payload reaches the callback in the pieces in which it arrives, each with success,
  // then an empty piece ends the reply; a failure is one call with an empty piece. A reply
  // longer than `length` is refused.
  virtual void read(std::string handle, std::uint64_t offset, unsigned length, read_callback_t callback) = 0;
  virtual void write(std::string handle, std::uint64_t offset, network::request_queue data,
                     status_callback_t callback) = 0;
  virtual void remove(std::string path, status_callback_t callback) = 0;
  virtual void rename(std::string old_path, std::string new_path, status_callback_t callback) = 0;
  virtual void opendir(std::string path, open_callback_t callback) = 0;
  // Each entry reaches the callback with success; READDIR is repeated until the callback
  // returns false (nothing more is heard then) or the server answers with a STATUS, which
  // comes with an empty entry (code 1, end of file, after the last entry).
  virtual void readdir(std::string handle, readdir_callback_t callback) = 0;
  virtual void mkdir(std::string path, attributes_t attrs, status_callback_t callback) = 0;
  virtual void rmdir(std::string path, status_callback_t callback) = 0;
  virtual void stat(std::string path, stat_callback_t callback) = 0;
  virtual void lstat(std::string path, stat_callback_t callback) = 0;
  virtual void fstat(std::string handle, stat_callback_t callback) = 0;
};

using sh_client_t = std::shared_ptr<client_t>;

}  // namespace network::proto::sftp
