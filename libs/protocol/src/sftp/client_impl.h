// The state of an SFTP client: the requests that wait for VERSION, and those that wait for
// their replies by request id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/sftp/client.h"
#include "protocol/sftp/compose.h"
#include "runtime/sync/spinlock.h"
#include "runtime/utils/sh_string.h"
#include "sftp/ops.h"

namespace network::proto::sftp {

// The client's link to the text protocol.
class peer_impl_base_t {
 public:
  // Finishes the packet and hands it to the sender; when the sender throws, the packet's
  // requests are released unsent and the exception passes on.
  void send(commands::compose::cmd_builder&& packet);
  // An extension the server announced in VERSION: logged, not kept.
  void add_extension(std::string&& name, std::string&& data);
  const char* name_text() const { return name ? name->c_str() : ""; }

  sender_t sender;
  runtime::sh_string_t name;  // opens the client's log lines
  std::uint32_t version = 0;  // negotiated protocol version; 0 until VERSION

 protected:
  ~peer_impl_base_t() = default;
};

class client_t::impl_t final : public client_t, public peer_impl_base_t {
 public:
  using pending_map = std::map<std::uint32_t, ops::sh_async_t>;

  impl_t();
  ~impl_t() override;

  impl_t& impl() override { return *this; }

  void close(std::string handle) override;
  void open(std::string path, int flags, attributes_t attrs, open_callback_t callback) override;
  void read(std::string handle, std::uint64_t offset, unsigned length, read_callback_t callback) override;
  void write(std::string handle, std::uint64_t offset, network::request_queue data,
             status_callback_t callback) override;
  void remove(std::string path, status_callback_t callback) override;
  void rename(std::string old_path, std::string new_path, status_callback_t callback) override;
  void opendir(std::string path, open_callback_t callback) override;
  void readdir(std::string handle, readdir_callback_t callback) override;
  void mkdir(std::string path, attributes_t attrs, status_callback_t callback) override;
  void rmdir(std::string path, status_callback_t callback) override;
  void stat(std::string path, stat_callback_t callback) override;
  void lstat(std::string path, stat_callback_t callback) override;
  void fstat(std::string handle, stat_callback_t callback) override;

  // Sends the operation's request with a new id, or keeps it until VERSION has arrived.
  void submit(const ops::sh_async_t& op);
  // The operation that waits for this id; sftp_error "unknown command id #%u" when none does.
  ops::sh_async_t take_pending(std::uint32_t id);
  // VERSION has arrived: the version is stored and the waiting requests go out in their
  // order. sftp_error "unexpected packet type #2 for version #%u" for a second VERSION.
  void release_deferred(std::uint32_t negotiated);

  // The id after `last` that no pending operation holds; none when every id is taken.
  static std::optional<std::uint32_t> next_free_id(std::uint32_t last, const pending_map& pending);

 private:
  runtime::syncers::spinlock lock_;
  std::uint32_t last_id_ = 0;
  // Present until VERSION has arrived; while it is, operations wait in it.
  std::unique_ptr<std::vector<ops::sh_async_t>> deferred_ = std::make_unique<std::vector<ops::sh_async_t>>();
  pending_map pending_;
};

}  // namespace network::proto::sftp
