/*
 * Implements the SFTP client side. Each request becomes an operation object that is given a free
 * request id, recorded in a pending map and sent; a reply is matched back to it through
 * take_pending. Until the server's version is known, operations wait in a deferred list, and
 * release_deferred submits them once negotiation ends. pending_, deferred_ and last_id_ are
 * guarded by one mutex, which is never held while a packet is sent. On destruction, every waiting
 * or pending operation is completed with a failure status.
 */
#include <exception>
#include <mutex>

#include "protocol/setup/subsystems.h"
#include "protocol/sftp/errors.h"
#include "protocol/sftp/packets.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/text/quote.h"
#include "sftp/client_impl.h"

namespace network::proto::sftp {
namespace {

using ::network::proto::exceptions_namespace::sftp_error;
namespace msgclass = runtime::logging::msgclass;

// Completes an operation the client gives up on; what its callback throws is logged and
// dropped.
void abandon(const ops::sh_async_t& op, const error_t& status) noexcept {
  // This runs from the destructor, so the callback's exceptions must not escape; set_done is
  // skipped when on_status throws.
  try {
    op->on_status(status);
    op->set_done();
  } catch (const std::exception& e) {
    ::exceptions::impl::log(0, runtime::logging::SS_P2SFTP, "SFTP callback failed because of %s", &e);
  } catch (...) {
    ::exceptions::impl::log(0, runtime::logging::SS_P2SFTP, "SFTP callback failed because of %s", nullptr);
  }
}

}  // namespace

void peer_impl_base_t::send(commands::compose::cmd_builder&& packet) {
  const unsigned char type = packet.type();
  network::request_queue bytes = packet.finish();
  if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_P2SFTP, msgclass::DEBUG1)) {
    // The five bytes subtracted are the SFTP packet header, a 4-byte length and the type byte, so
    // the logged size is that of the payload.
    const unsigned size = bytes.data_size() - 5;
    runtime::logging::log(code, "%s: snd %s (#%u, %u byte%s)", name_text(), packet_type_str(type), type, size,
                          size == 1 ? "" : "s");
  }
  sender(std::move(bytes));
}

// Extensions are only logged, quoted so that binary data stays readable; nothing is stored.
void peer_impl_base_t::add_extension(std::string&& name, std::string&& data) {
  if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_P2SFTP, msgclass::DEBUG3)) {
    std::string quoted_name, quoted_data;
    runtime::quote_string(name.data(), static_cast<unsigned>(name.size()), quoted_name);
    runtime::quote_string(data.data(), static_cast<unsigned>(data.size()), quoted_data);
    runtime::logging::log(code, "%s: received extension \"%s\" (%s)", name_text(), quoted_name.c_str(),
                          quoted_data.c_str());
  }
}

client_t::~client_t() = default;

std::shared_ptr<client_t> client_t::create() { return std::make_shared<impl_t>(); }

client_t::impl_t::impl_t() = default;

client_t::impl_t::~impl_t() {
  // Operations still waiting for the version receive no_connection, and those already sent receive
  // connection_lost.
  if (const auto waiting = std::move(deferred_))
    for (const auto& op : *waiting) abandon(op, ops::no_connection());
  for (const auto& [id, op] : pending_) abandon(op, ops::connection_lost());
  pending_.clear();
}

std::optional<std::uint32_t> client_t::impl_t::next_free_id(std::uint32_t last, const pending_map& pending) {
  // Guards the case where every id is taken, so the search below always finds a gap.
  if (pending.size() > UINT32_MAX) return std::nullopt;
  std::uint32_t id = last + 1;
  while (pending.count(id) != 0) ++id;
  return id;
}

void client_t::impl_t::submit(const ops::sh_async_t& op) {
  {
    const std::lock_guard hold(lock_);
    // Before version negotiation ends, operations are only queued.
    if (deferred_) {
      deferred_->push_back(op);
      return;
    }
  }
  // Serializing runs outside the lock, which is taken again to assign the id.
  commands::compose::cmd_builder packet = op->serialize();
  {
    const std::lock_guard hold(lock_);
    const std::optional<std::uint32_t> id = next_free_id(last_id_, pending_);
    if (!id) sftp_error::raise("no free request id for %s", packet_type_str(packet.type()));
    last_id_ = *id;
    packet.set_id(*id);
    // The operation is registered before its packet is sent, so a reply that arrives at once finds
    // it.
    pending_.emplace(*id, op);
  }
  send(std::move(packet));
}

ops::sh_async_t client_t::impl_t::take_pending(std::uint32_t id) {
  const std::lock_guard hold(lock_);
  const auto at = pending_.find(id);
  // Each id is removed on its first reply, so a second reply with the same id raises.
  if (at == pending_.end()) sftp_error::raise("unknown command id #%u", id);
  ops::sh_async_t op = std::move(at->second);
  pending_.erase(at);
  return op;
}

void client_t::impl_t::release_deferred(std::uint32_t negotiated) {
  std::unique_ptr<std::vector<ops::sh_async_t>> waiting;
  {
    const std::lock_guard hold(lock_);
    // A version packet that arrives when nothing is deferred, such as a second one, is refused.
    if (!deferred_) sftp_error::raise("unexpected packet type #%u for version #%u", SSH_FXP_VERSION, version);
    version = negotiated;
    // Once deferred_ is null, submit sends new operations straight away, and the queued ones go
    // through submit outside the lock.
    waiting = std::move(deferred_);
  }
  // When a send fails, the operations not yet sent go with `waiting` and hear connection lost.
  for (const auto& op : *waiting) submit(op);
}

void client_t::impl_t::close(std::string handle) { submit(ops::close(std::move(handle))); }

void client_t::impl_t::open(std::string path, int flags, attributes_t attrs, open_callback_t callback) {
  submit(ops::open(std::move(path), flags, std::move(attrs), std::move(callback)));
}

void client_t::impl_t::read(std::string handle, std::uint64_t offset, unsigned length, read_callback_t callback) {
  submit(ops::read(std::move(handle), offset, length, std::move(callback)));
}

void client_t::impl_t::write(std::string handle, std::uint64_t offset, network::request_queue data,
                             status_callback_t callback) {
  submit(ops::write(std::move(handle), offset, std::move(data), std::move(callback)));
}

void client_t::impl_t::remove(std::string path, status_callback_t callback) {
  submit(ops::remove(std::move(path), std::move(callback)));
}

void client_t::impl_t::rename(std::string old_path, std::string new_path, status_callback_t callback) {
  submit(ops::rename(std::move(old_path), std::move(new_path), std::move(callback)));
}

void client_t::impl_t::opendir(std::string path, open_callback_t callback) {
  submit(ops::opendir(std::move(path), std::move(callback)));
}

void client_t::impl_t::readdir(std::string handle, readdir_callback_t callback) {
  submit(ops::readdir(std::move(handle), std::move(callback)));
}

void client_t::impl_t::mkdir(std::string path, attributes_t attrs, status_callback_t callback) {
  submit(ops::mkdir(std::move(path), std::move(attrs), std::move(callback)));
}

void client_t::impl_t::rmdir(std::string path, status_callback_t callback) {
  submit(ops::rmdir(std::move(path), std::move(callback)));
}

void client_t::impl_t::stat(std::string path, stat_callback_t callback) {
  // stat, lstat and fstat share one operation; they differ only in the packet type and in whether
  // a path or a handle is sent.
  submit(ops::stat(SSH_FXP_STAT, std::move(path), std::move(callback)));
}

void client_t::impl_t::lstat(std::string path, stat_callback_t callback) {
  submit(ops::stat(SSH_FXP_LSTAT, std::move(path), std::move(callback)));
}

void client_t::impl_t::fstat(std::string handle, stat_callback_t callback) {
  submit(ops::stat(SSH_FXP_FSTAT, std::move(handle), std::move(callback)));
}

}  // namespace network::proto::sftp
