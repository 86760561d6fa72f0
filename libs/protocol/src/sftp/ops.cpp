/*
 * Builds the client's operations. Each one pairs a request packet, or the handle to compose one
 * from, with the user's callback, and implements the reply hooks the commands call, together with
 * serialize, which yields the packet to send, and set_done. callback_holder_t makes sure every
 * callback hears an end: either its final call, or connection_lost when the operation is destroyed
 * before it ended. Packets are sized before they are filled: create_header_request gets the sum of
 * calc_param_size and the fixed field widths, and the parameters are then written in that same
 * order.
 */
#include "sftp/ops.h"

#include <exception>
#include <type_traits>
#include <utility>

#include "protocol/setup/subsystems.h"
#include "protocol/sftp/packets.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"

namespace network::proto::sftp::ops {
namespace {

using commands::compose::cmd_builder;
using ::exceptions_namespace::BUG_exception;

// Holds an operation's callback and calls it with connection_lost() when the operation goes
// before it ended. finish() marks the end before it calls, so that a callback that throws is
// not called a second time.
template <class Function>
class callback_holder_t;

// The specialisation for std::function, which splits the callback into its result type and its
// argument types.
template <class R, class... Args>
class callback_holder_t<std::function<R(Args...)>> {
 public:
  explicit callback_holder_t(std::function<R(Args...)>&& callback) : callback_(std::move(callback)) {}
  ~callback_holder_t() {
    if (!done_) lost();
  }
  callback_holder_t(const callback_holder_t&) = delete;
  callback_holder_t& operator=(const callback_holder_t&) = delete;

  // A call that does not end the operation.
  R call(Args... args) { return callback_ ? callback_(std::forward<Args>(args)...) : R(); }
  // The last call.
  void finish(Args... args) {
    done_ = true;
    if (callback_) callback_(std::forward<Args>(args)...);
  }
  void set_done() { done_ = true; }

 private:
  // A default-built value of the first argument's type. Example: an open callback that is lost
  // gets an empty string and connection_lost().
  template <class Value, class... Rest>
  static std::decay_t<Value> empty_value() {
    return {};
  }

  // noexcept because it runs from the destructor; any exception the callback throws is logged
  // instead of propagating.
  void lost() noexcept {
    if (!callback_) return;
    try {
      // Single-argument callbacks, such as status callbacks, receive only the error.
      if constexpr (sizeof...(Args) == 1)
        callback_(connection_lost());
      else
        callback_(empty_value<Args...>(), connection_lost());
    } catch (const std::exception& e) {
      ::exceptions::impl::log(0, runtime::logging::SS_P2SFTP, "SFTP callback failed because of %s", &e);
    } catch (...) {
      ::exceptions::impl::log(0, runtime::logging::SS_P2SFTP, "SFTP callback failed because of %s", nullptr);
    }
  }

  std::function<R(Args...)> callback_;
  bool done_ = false;
};

// A request packet with its id still to come, composed from a string parameter.
cmd_builder request(unsigned char type, const std::string& text) {
  cmd_builder b(type, true);
  b.create_header_request(cmd_builder::calc_param_size(text));
  b.serialize_param(text);
  return b;
}

// Requests answered by a STATUS alone; a close has no callback.
class status_op_t final : public if_async_t {
 public:
  status_op_t(cmd_builder&& packet, status_callback_t&& callback)
      : packet_(std::move(packet)), callback_(std::move(callback)) {}
  void on_status(const error_t& status) override { callback_.finish(status); }
  // The packet is moved out, so the operation no longer holds it afterwards.
  cmd_builder serialize() override { return std::move(packet_); }
  void set_done() override { callback_.set_done(); }

 private:
  cmd_builder packet_;
  callback_holder_t<status_callback_t> callback_;
};

class open_t final : public if_handle_t {
 public:
  explicit open_t(open_callback_t&& callback) : callback_(std::move(callback)) {}
  void on_status(const error_t& status) override { callback_.finish(std::string(), status); }
  void on_handle(std::string&& handle) override { callback_.finish(std::move(handle), error_t()); }
  cmd_builder serialize() override { return std::move(packet); }
  void set_done() override { callback_.set_done(); }

  // Public so that open() and opendir() can fill the packet after the operation has been made.
  cmd_builder packet{SSH_FXP_OPEN, true};

 private:
  callback_holder_t<open_callback_t> callback_;
};

class read_t final : public if_data_t {
 public:
  read_t(cmd_builder&& packet, unsigned length, read_callback_t&& callback)
      : packet_(std::move(packet)), length_(length), callback_(std::move(callback)) {}
  void on_status(const error_t& status) override { callback_.finish(runtime::lstr_t(), status); }
  // call rather than finish: a piece does not end the read. DATA's execute marks the end and then
  // sends an empty piece.
  void on_data(const runtime::lstr_t& piece) override { callback_.call(piece, error_t()); }
  unsigned length() const override { return length_; }
  cmd_builder serialize() override { return std::move(packet_); }
  void set_done() override { callback_.set_done(); }

 private:
  cmd_builder packet_;
  unsigned length_;
  callback_holder_t<read_callback_t> callback_;
};

class readdir_t final : public if_name_t {
 public:
  readdir_t(std::string&& handle, readdir_callback_t&& callback)
      : handle_(std::move(handle)), callback_(std::move(callback)) {}
  void on_status(const error_t& status) override { callback_.finish(name_t(), status); }
  bool on_name(name_t&& entry) override { return callback_.call(std::move(entry), error_t()); }
  // A new packet is composed on each call, because NAME's execute submits this same operation
  // again for the next batch.
  cmd_builder serialize() override { return request(SSH_FXP_READDIR, handle_); }
  void set_done() override { callback_.set_done(); }

 private:
  std::string handle_;
  callback_holder_t<readdir_callback_t> callback_;
};

class stat_t final : public if_attrs_t {
 public:
  stat_t(cmd_builder&& packet, stat_callback_t&& callback)
      : packet_(std::move(packet)), callback_(std::move(callback)) {}
  void on_status(const error_t& status) override { callback_.finish(attributes_t(), status); }
  void on_attrs(attributes_t&& attrs) override { callback_.finish(std::move(attrs), error_t()); }
  cmd_builder serialize() override { return std::move(packet_); }
  void set_done() override { callback_.set_done(); }

 private:
  cmd_builder packet_;
  callback_holder_t<stat_callback_t> callback_;
};

// Exactly one access mode must be set; any other combination raises a BUG_exception. Example:
// OF_READONLY | OF_CREATE gives SSH_FXF_READ | SSH_FXF_CREAT.
std::uint32_t open_pflags(int flags) {
  using namespace runtime::file;
  std::uint32_t pflags;
  switch (flags & (OF_READWRITE | OF_READONLY | OF_WRITEONLY)) {
    case OF_READWRITE:
      pflags = SSH_FXF_READ | SSH_FXF_WRITE;
      break;
    case OF_READONLY:
      pflags = SSH_FXF_READ;
      break;
    case OF_WRITEONLY:
      pflags = SSH_FXF_WRITE;
      break;
    default:
      BUG_exception::raise("invalid access mode in #%d flags", flags);
  }
  if (flags & OF_CREATE) pflags |= SSH_FXF_CREAT;
  if (flags & OF_TRUNCATE) pflags |= SSH_FXF_TRUNC;
  if (flags & OF_EXCLUSIVE) pflags |= SSH_FXF_EXCL;
  return pflags;
}

}  // namespace

if_async_t::~if_async_t() = default;

error_t no_connection() { return {6, "no connection", "en"}; }
error_t connection_lost() { return {7, "connection lost", "en"}; }

sh_async_t close(std::string&& handle) {
  return std::make_shared<status_op_t>(request(SSH_FXP_CLOSE, handle), status_callback_t());
}

sh_async_t open(std::string&& path, int flags, attributes_t&& attrs, open_callback_t&& callback) {
  // Made first: a refused flags word is heard by the callback as the release of the operation.
  auto op = std::make_shared<open_t>(std::move(callback));
  const std::uint32_t pflags = open_pflags(flags);
  // The room is the path parameter, 4 bytes for the pflags word and the encoded attributes,
  // written in that same order below.
  op->packet.create_header_request(cmd_builder::calc_param_size(path) + 4 + cmd_builder::calc_param_size(attrs));
  op->packet.serialize_param(path);
  op->packet.add_uint32(pflags);
  op->packet.serialize_param(attrs);
  return op;
}

sh_async_t opendir(std::string&& path, open_callback_t&& callback) {
  auto op = std::make_shared<open_t>(std::move(callback));
  // Replaces the packet that open_t starts with by an OPENDIR request.
  op->packet = request(SSH_FXP_OPENDIR, path);
  return op;
}

sh_async_t read(std::string&& handle, std::uint64_t offset, unsigned length, read_callback_t&& callback) {
  cmd_builder b(SSH_FXP_READ, true);
  // The room is the handle parameter, 8 bytes of offset and 4 bytes of length.
  b.create_header_request(cmd_builder::calc_param_size(handle) + 8 + 4);
  b.serialize_param(handle);
  b.add_uint64(offset);
  b.add_uint32(length);
  return std::make_shared<read_t>(std::move(b), length, std::move(callback));
}

sh_async_t write(std::string&& handle, std::uint64_t offset, network::request_queue&& data,
                 status_callback_t&& callback) {
  cmd_builder b(SSH_FXP_WRITE, true);
  b.create_header_request(cmd_builder::calc_param_size(handle) + 8 + 4);
  b.serialize_param(handle);
  b.add_uint64(offset);
  // The data's size is written as a uint32; the data itself follows as a queue of its own rather
  // than being copied into the reserved room.
  b.add_uint32(data.data_size());
  b.append_queue(std::move(data));
  return std::make_shared<status_op_t>(std::move(b), std::move(callback));
}

sh_async_t remove(std::string&& path, status_callback_t&& callback) {
  return std::make_shared<status_op_t>(request(SSH_FXP_REMOVE, path), std::move(callback));
}

sh_async_t rename(std::string&& old_path, std::string&& new_path, status_callback_t&& callback) {
  cmd_builder b(SSH_FXP_RENAME, true);
  b.create_header_request(cmd_builder::calc_param_size(old_path) + cmd_builder::calc_param_size(new_path));
  b.serialize_param(old_path);
  b.serialize_param(new_path);
  return std::make_shared<status_op_t>(std::move(b), std::move(callback));
}

sh_async_t readdir(std::string&& handle, readdir_callback_t&& callback) {
  return std::make_shared<readdir_t>(std::move(handle), std::move(callback));
}

sh_async_t mkdir(std::string&& path, attributes_t&& attrs, status_callback_t&& callback) {
  cmd_builder b(SSH_FXP_MKDIR, true);
  b.create_header_request(cmd_builder::calc_param_size(path) + cmd_builder::calc_param_size(attrs));
  b.serialize_param(path);
  b.serialize_param(attrs);
  return std::make_shared<status_op_t>(std::move(b), std::move(callback));
}

sh_async_t rmdir(std::string&& path, status_callback_t&& callback) {
  return std::make_shared<status_op_t>(request(SSH_FXP_RMDIR, path), std::move(callback));
}

// The caller chooses the packet type, so stat, lstat and fstat all share this one operation class.
sh_async_t stat(unsigned char type, std::string&& path_or_handle, stat_callback_t&& callback) {
  return std::make_shared<stat_t>(request(type, path_or_handle), std::move(callback));
}

}  // namespace network::proto::sftp::ops
