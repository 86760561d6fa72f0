// The operations of an SFTP client: each composes its request and completes its callback
// from the reply. Whatever happens, the callback hears the end of its operation once: an
// operation released before its reply completed it reports {7, "connection lost", "en"}.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/sftp/client.h"
#include "protocol/sftp/compose.h"

namespace network::proto::sftp::ops {

class if_async_t {
 public:
  virtual ~if_async_t();
  // The reply is a STATUS: the operation ends with it.
  virtual void on_status(const error_t& status) = 0;
  // The request packet, without its id. Every operation but a directory listing composes it
  // once; a listing composes a READDIR each time it is submitted.
  virtual commands::compose::cmd_builder serialize() = 0;
  // The operation has ended; releasing it reports nothing more.
  virtual void set_done() = 0;
};

class if_handle_t : public if_async_t {
 public:
  virtual void on_handle(std::string&& handle) = 0;
};

class if_data_t : public if_async_t {
 public:
  // A piece of the payload; an empty piece ends the reply.
  virtual void on_data(const runtime::lstr_t& piece) = 0;
  // The bytes asked for.
  virtual unsigned length() const = 0;
};

class if_name_t : public if_async_t {
 public:
  // Whether more entries are wanted.
  virtual bool on_name(name_t&& entry) = 0;
};

class if_attrs_t : public if_async_t {
 public:
  virtual void on_attrs(attributes_t&& attrs) = 0;
};

using sh_async_t = std::shared_ptr<if_async_t>;
using sh_handle_t = std::shared_ptr<if_handle_t>;
using sh_data_t = std::shared_ptr<if_data_t>;
using sh_name_t = std::shared_ptr<if_name_t>;
using sh_attrs_t = std::shared_ptr<if_attrs_t>;

// The status the client makes for requests that were never sent, and for replies that never
// came.
error_t no_connection();
error_t connection_lost();

sh_async_t close(std::string&& handle);
// BUG_exception "invalid access mode in #%d flags" unless exactly one access bit is set; the
// callback has heard connection_lost() by then.
sh_async_t open(std::string&& path, int flags, attributes_t&& attrs, open_callback_t&& callback);
sh_async_t opendir(std::string&& path, open_callback_t&& callback);
sh_async_t read(std::string&& handle, std::uint64_t offset, unsigned length, read_callback_t&& callback);
sh_async_t write(std::string&& handle, std::uint64_t offset, network::request_queue&& data,
                 status_callback_t&& callback);
sh_async_t remove(std::string&& path, status_callback_t&& callback);
sh_async_t rename(std::string&& old_path, std::string&& new_path, status_callback_t&& callback);
sh_async_t readdir(std::string&& handle, readdir_callback_t&& callback);
sh_async_t mkdir(std::string&& path, attributes_t&& attrs, status_callback_t&& callback);
sh_async_t rmdir(std::string&& path, status_callback_t&& callback);
// `type`: SSH_FXP_STAT, SSH_FXP_LSTAT (a path) or SSH_FXP_FSTAT (a handle).
sh_async_t stat(unsigned char type, std::string&& path_or_handle, stat_callback_t&& callback);

}  // namespace network::proto::sftp::ops
