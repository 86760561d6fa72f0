/*
 * Keeps the set of VFS names the layer serves and makes one SFTP client per name the first time
 * that name is asked for. Each client's packets are wrapped into an "SFTP" command that carries
 * the VFS name as its parameter and the packet as its body, then handed to the layer's sender. A
 * new client sends INIT at once. Replies come back as bodies through make_body_writer: its writer
 * rebuilds one packet from the pieces it is given, parses it by its type byte as bytes arrive, and
 * executes it when the body ends. The layer's spinlock guards both the client map and the name
 * set.
 */
#include "protocol/sftp/client_layer.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "protocol/command/builder.h"
#include "protocol/setup/subsystems.h"
#include "protocol/sftp/errors.h"
#include "protocol/sftp/packets.h"
#include "runtime/logging/log.h"
#include "runtime/sync/spinlock.h"
#include "runtime/text/quote.h"
#include "sftp/commands.h"
#include "sftp/wire.h"

namespace network::proto::sftp {
namespace {

using ::network::proto::exceptions_namespace::sftp_error;
using ::network::proto::sftp::exceptions_namespace::bad_message;
namespace msgclass = runtime::logging::msgclass;

struct ic_less {
  bool operator()(const std::string& a, const std::string& b) const {
    return runtime::lstr_t(a).ic_lt(runtime::lstr_t(b));
  }
};

// Returns the text as runtime::quote_string renders it; used in the log line and the error message
// that name a VFS.
std::string quoted(const std::string& text) {
  std::string out;
  runtime::quote_string(text.data(), static_cast<unsigned>(text.size()), out);
  return out;
}

// Reassembles the packet of one "SFTP" body from its pieces and runs its reply. The client is
// held weakly: a writer that outlives it refuses what it is given.
class body_writer_t final : public if_body_writer_t {
 public:
  explicit body_writer_t(const std::shared_ptr<client_t::impl_t>& client) : client_(client) {}

  // When earlier calls left bytes behind, the new bytes are appended and parsing runs over the
  // whole buffer; otherwise it runs straight over the caller's data, with no copy. After feed,
  // view holds only the bytes not consumed yet. Example: a first call brings 3 bytes, too few for
  // the length, so all 3 are stored. The next call brings 5 more; the buffer grows to 8, the
  // length and the type byte are consumed, and the 8 - view.length bytes that were parsed are
  // erased from the front.
  void write(const char* data, unsigned length) override {
    if (stopped_) return;
    // Holding the strong reference keeps the client alive while feed runs; a client that is gone
    // stops the writer and raises.
    const std::shared_ptr<client_t::impl_t> client = lock_client();
    const bool buffered = !buffer_.empty();
    runtime::lstr_t view(data, length);
    if (buffered) {
      buffer_.append(data, length);
      view = runtime::lstr_t(buffer_);
    }
    try {
      feed(*client, view);
    } catch (...) {
      // Once a packet has failed, later writes and complete() do nothing, so a broken packet is
      // never executed.
      stopped_ = true;
      throw;
    }
    // Keep what the packet still needs: parsed bytes never stay in the buffer.
    if (view.length == 0)
      buffer_.clear();
    else if (buffered)
      buffer_.erase(0, buffer_.size() - view.length);
    else
      buffer_.assign(view.data, view.length);
  }

  // The body is over. stopped_ is set before execute(), so a second complete() or a throwing
  // execute() can never run the command twice.
  void complete() override {
    if (stopped_) return;
    stopped_ = true;
    const std::shared_ptr<client_t::impl_t> client = lock_client();
    // No type byte ever arrived: the body was empty or held only part of the length.
    if (!command_) sftp_error::raise("unexpected end of data");
    if (state_ != state_t::done) bad_message::raise("unexpected end of packet #%u", type_);
    command_->execute();
  }

 private:
  enum class state_t { length, type, parse, done };

  std::shared_ptr<client_t::impl_t> lock_client() {
    std::shared_ptr<client_t::impl_t> client = client_.lock();
    if (!client) {
      stopped_ = true;
      sftp_error::raise("SFTP client of the body is gone");
    }
    return client;
  }

  // The states fall through, so one call goes as far as the bytes allow. A case returns when it
  // runs out of bytes and leaves state_ in place, so the next call resumes at that same step.
  void feed(client_t::impl_t& client, runtime::lstr_t& view) {
    switch (state_) {
      case state_t::length:
        // Fewer than 4 bytes: view is left untouched, so write() keeps these bytes until the rest
        // of the length arrives.
        if (view.length < 4) return;
        // The length covers the type byte as well, which is why it is lowered by one once that
        // byte has been read.
        current_length_ = wire::get_u32(view.data);
        view.data += 4;
        view.length -= 4;
        state_ = state_t::type;
        [[fallthrough]];
      case state_t::type:
        if (view.length == 0) return;
        type_ = static_cast<unsigned char>(*view.data);
        // A length of zero cannot even hold the type byte it announces.
        if (current_length_ == 0) bad_message::raise("unexpected end of packet #%u", type_);
        ++view.data;
        --view.length;
        --current_length_;
        if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_P2SFTP, msgclass::DEBUG1))
          runtime::logging::log(code, "%s: rcv %s (#%u, %u byte%s)", client.name_text(), packet_type_str(type_), type_,
                                current_length_, current_length_ == 1 ? "" : "s");
        // The command keeps a reference to current_length_ and lowers it as it reads fields, so
        // the check in done sees what is left of the packet.
        command_ = commands::make_command(type_, client, current_length_);
        if (!command_) sftp_error::raise("unexpected packet type #%u", type_);
        // Only VERSION requires version 0; every other reply needs the negotiated version. Any
        // reply that arrives before VERSION is therefore refused.
        if (command_->required_version() > client.version)
          sftp_error::raise("unexpected packet type #%u for version #%u", type_, client.version);
        state_ = state_t::parse;
        [[fallthrough]];
      case state_t::parse:
        if (command_->parse(view) == commands::parse_result_t::more) return;
        state_ = state_t::done;
        [[fallthrough]];
      case state_t::done:
        // The body holds one packet: bytes left in it, or after it, are refused.
        if (current_length_ != 0) sftp_error::raise("unexpected data after command at #%u", current_length_);
        if (view.length != 0) sftp_error::raise("unexpected data after command at #%u", view.length);
    }
  }

  std::weak_ptr<client_t::impl_t> client_;
  std::string buffer_;  // received bytes the packet still needs
  commands::sh_command_t command_;
  unsigned current_length_ = 0;  // packet bytes not consumed yet
  unsigned char type_ = 0;
  state_t state_ = state_t::length;
  bool stopped_ = false;
};

}  // namespace

// The layer's state. sender is copied into every client's sender, and name is shared with each
// client for its log lines.
struct client_layer_t::impl_t {
  impl_t(sender_t&& s, std::string&& n) : sender(std::move(s)), name(std::move(n)) {}

  sender_t sender;
  runtime::sh_string_t name;
  runtime::syncers::spinlock lock;
  std::map<std::string, sh_client_t, ic_less> clients;
  std::set<std::string, ic_less> vfs_list;
};

client_layer_t::client_layer_t(sender_t&& sender, std::string&& name)
    : impl_(std::make_unique<impl_t>(std::move(sender), std::move(name))) {}

// The members go in reverse order: the VFS list, the clients, the lock, the name, the sender.
client_layer_t::~client_layer_t() = default;

// The new set is built before the lock is taken. Because hold is destroyed before names, the old
// set is freed after the lock has been released. Duplicate names collapse into one entry. Clients
// already made for names that are now dropped stay in the map.
void client_layer_t::set_vfs_list(std::vector<std::string>&& list) {
  std::set<std::string, ic_less> names;
  for (std::string& vfs : list) names.insert(std::move(vfs));
  const std::lock_guard hold(impl_->lock);
  impl_->vfs_list.swap(names);
}

std::vector<std::string> client_layer_t::get_vfs_list() const {
  const std::lock_guard hold(impl_->lock);
  return {impl_->vfs_list.begin(), impl_->vfs_list.end()};
}

// An existing client is returned even when its name has since left the VFS list. An unknown name
// gives null and a trace line. Otherwise a client is made, registered, given the layer's name and
// a sender, and sent INIT, all under the lock.
sh_client_t client_layer_t::get_client(const std::string& vfs) {
  const std::lock_guard hold(impl_->lock);
  if (const auto at = impl_->clients.find(vfs); at != impl_->clients.end()) return at->second;
  if (impl_->vfs_list.count(vfs) == 0) {
    if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_P2SFTP, msgclass::TRACE))
      runtime::logging::log(code, "%s: requested VFS \"%s\" not implemented", impl_->name->c_str(),
                            quoted(vfs).c_str());
    return nullptr;
  }
  sh_client_t client = client_t::create();
  impl_->clients.emplace(vfs, client);
  client_t::impl_t& peer = client->impl();
  peer.name = impl_->name;
  // The lambda captures copies of the layer's sender and of the VFS name, so the client does not
  // need the layer to send.
  peer.sender = [sender = impl_->sender, vfs](network::request_queue&& packet) {
    network::proto::cmd_builder command("SFTP", true);
    command.reserve(network::proto::cmd_builder::calc_param_size(vfs) + 3);
    command.append_space();
    command.serialize_param(vfs, true);
    command.body(std::move(packet));
    return sender(command.get());
  };
  // INIT carries no request id; its header request has room for one uint32, the version the client
  // offers.
  commands::compose::cmd_builder init(SSH_FXP_INIT, false);
  init.create_header_request(4);
  init.add_uint32(protocol_version);
  peer.send(std::move(init));
  return client;
}

// A body can be read only for a VFS that get_client has already made a client for.
sh_body_writer client_layer_t::make_body_writer(const std::string& vfs) {
  const std::lock_guard hold(impl_->lock);
  const auto at = impl_->clients.find(vfs);
  if (at == impl_->clients.end()) sftp_error::raise("unexpected VFS \"%s\" requested", quoted(vfs).c_str());
  return std::make_shared<body_writer_t>(std::static_pointer_cast<client_t::impl_t>(at->second));
}

}  // namespace network::proto::sftp
