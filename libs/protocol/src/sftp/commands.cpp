/*
 * Builds the reply commands that the body writer drives. make_command picks a class by type byte;
 * parse takes fields from the front of the view as they arrive and counts them off the packet's
 * remaining bytes; execute hands the result to the operation that waits for the reply's request
 * id. VERSION is the only reply accepted before negotiation, and it releases the deferred
 * requests. STATUS completes an operation of any kind, while HANDLE, ATTRS, DATA and NAME each
 * need an operation of their own kind. DATA and NAME take their operation and deliver to it while
 * they are still parsing, not in execute.
 */
#include "sftp/commands.h"

#include <algorithm>
#include <string>

#include "protocol/setup/subsystems.h"
#include "protocol/sftp/errors.h"
#include "protocol/sftp/packets.h"
#include "runtime/logging/log.h"
#include "sftp/parsers.h"

namespace network::proto::sftp::commands {
namespace {

using ::network::proto::exceptions_namespace::sftp_error;
using ::network::proto::sftp::exceptions_namespace::bad_message;

// Replies to a request: the peer whose operation they complete and the fixed fields, the
// request id first.
class command_base_t : public command_base_impl_t {
 public:
  command_base_t(unsigned char type, client_t::impl_t& peer, unsigned& missing, meta_t&& meta)
      : command_base_impl_t(type, missing), peer_(peer), fields_(*this, std::move(meta)) {}

  // Every reply except VERSION needs the negotiated version, so while the client's version is
  // still 0 these packets are refused.
  unsigned required_version() const override { return protocol_version; }

 protected:
  std::uint32_t id() { return fields_.u32(0); }
  // The operation waiting for this reply, which must be of the kind the reply completes;
  // sftp_error "unexpected async op for seq #%u" otherwise (the operation then goes and hears
  // connection lost).
  template <class Op>
  std::shared_ptr<Op> take() {
    auto op = std::dynamic_pointer_cast<Op>(peer_.take_pending(id()));
    if (!op) sftp_error::raise("unexpected async op for seq #%u", id());
    return op;
  }

  client_t::impl_t& peer_;
  parser_t fields_;
};

// A version word followed by as many name/data extension pairs as the packet has room for.
class version final : public command_base_impl_t {
 public:
  version(client_t::impl_t& peer, unsigned& missing)
      : command_base_impl_t(SSH_FXP_VERSION, missing),
        peer_(peer),
        fields_(*this, meta_t{meta_uint32}),
        extension_(*this, meta_t{meta_string, meta_string}) {}

  unsigned required_version() const override { return 0; }

  parse_result_t parse(runtime::lstr_t& view) override {
    if (!fields_.parse(view)) return parse_result_t::more;
    // missing() reaches 0 exactly at the end of the packet. A VERSION that holds only its version
    // word lists no extensions.
    while (missing() != 0) {
      if (!extension_.parse(view)) return parse_result_t::more;
      peer_.add_extension(std::move(extension_.str(0)), std::move(extension_.str(1)));
      // Empties the pair parser so that it can read the next pair.
      extension_.reset();
    }
    return parse_result_t::complete;
  }

  void execute() override { peer_.release_deferred(fields_.u32(0)); }

 private:
  client_t::impl_t& peer_;
  parser_t fields_;
  parser_t extension_;
};

// The fields are the id, the status code, the message and the language tag.
class status final : public command_base_t {
 public:
  status(client_t::impl_t& peer, unsigned& missing)
      : command_base_t(SSH_FXP_STATUS, peer, missing, meta_t{meta_uint32, meta_uint32, meta_string, meta_string}) {}

  parse_result_t parse(runtime::lstr_t& view) override {
    return fields_.parse(view) ? parse_result_t::complete : parse_result_t::more;
  }

  void execute() override {
    // Uses take_pending directly rather than take<>, because a STATUS may complete an operation of
    // any kind.
    const ops::sh_async_t op = peer_.take_pending(id());
    op->on_status(error_t{fields_.u32(1), std::move(fields_.str(2)), std::move(fields_.str(3))});
    // Marks the end, so that releasing the operation later does not also report connection lost.
    op->set_done();
  }
};

class handle final : public command_base_t {
 public:
  handle(client_t::impl_t& peer, unsigned& missing)
      : command_base_t(SSH_FXP_HANDLE, peer, missing, meta_t{meta_uint32, meta_string}) {}

  parse_result_t parse(runtime::lstr_t& view) override {
    return fields_.parse(view) ? parse_result_t::complete : parse_result_t::more;
  }

  void execute() override {
    const auto op = take<ops::if_handle_t>();
    op->on_handle(std::move(fields_.str(1)));
    op->set_done();
  }
};

class attrs final : public command_base_t {
 public:
  attrs(client_t::impl_t& peer, unsigned& missing)
      : command_base_t(SSH_FXP_ATTRS, peer, missing, meta_t{meta_uint32}), attributes_(*this) {}

  parse_result_t parse(runtime::lstr_t& view) override {
    // && short-circuits, so the attributes are parsed only after the id has been read in full.
    return fields_.parse(view) && attributes_.parse(view) ? parse_result_t::complete : parse_result_t::more;
  }

  void execute() override {
    const auto op = take<ops::if_attrs_t>();
    op->on_attrs(std::move(attributes_.value()));
    op->set_done();
  }

 private:
  attributes_parser_t attributes_;
};

// The payload goes to the read piece by piece as it arrives.
class data final : public command_base_t {
 public:
  data(client_t::impl_t& peer, unsigned& missing)
      : command_base_t(SSH_FXP_DATA, peer, missing, meta_t{meta_uint32, meta_uint32}) {}

  // The first call reads the id and the byte count, checks the count against what the packet holds
  // and what the read asked for, and takes the operation. After that, every call passes its bytes
  // on as they come, with no copy. Example: a count of 10 with 6 bytes in the view gives a piece
  // of 6, leaves 4, and returns more; the next 4 bytes complete it.
  parse_result_t parse(runtime::lstr_t& view) override {
    if (DEBUG)
      if (const unsigned code =
              runtime::logging::is_logged(runtime::logging::SS_P2SFTP, runtime::logging::msgclass::ERROR))
        runtime::logging::log(code, "data: bodylen=%u, totallen=%u, state=%d", view.length, count_, op_ ? 1 : 0);
    if (!op_) {
      if (!fields_.parse(view)) return parse_result_t::more;
      count_ = fields_.u32(1);
      // Raises bad_message when the payload would run past the end of the packet.
      need(count_);
      op_ = take<ops::if_data_t>();
      if (count_ > op_->length())
        sftp_error::raise("unexpected DATA of %u bytes for a read of %u bytes at seq #%u", count_, op_->length(), id());
    }
    while (count_ != 0 && view.length != 0) {
      const unsigned piece = std::min(count_, view.length);
      // Lowers the body writer's count of remaining packet bytes.
      consume(piece);
      count_ -= piece;
      const runtime::lstr_t bytes(view.data, piece);
      view.data += piece;
      view.length -= piece;
      op_->on_data(bytes);
    }
    return count_ == 0 ? parse_result_t::complete : parse_result_t::more;
  }

  void execute() override {
    // set_done comes first, so a callback that throws on the end marker is not told connection
    // lost as well.
    op_->set_done();
    // An empty piece marks the end of the data for the read's callback.
    op_->on_data(runtime::lstr_t());
  }

 private:
  ops::sh_data_t op_;   // taken once id and count are read
  unsigned count_ = 0;  // payload bytes still to come
};

// Entries go to the listing as they are parsed, while it wants more.
class name final : public command_base_t {
 public:
  name(client_t::impl_t& peer, unsigned& missing)
      : command_base_t(SSH_FXP_NAME, peer, missing, meta_t{meta_uint32, meta_uint32}),
        entry_(*this, meta_t{meta_string, meta_string}),
        attributes_(*this) {}

  // Each state returns more when the bytes run out and resumes at that same state on the next
  // call. Example: with a count of 2, the first entry is delivered, the count drops to 1 and the
  // parsers are reset to state 1; the second delivery brings the count to 0 and parsing completes.
  parse_result_t parse(runtime::lstr_t& view) override {
    for (;;) {
      if (DEBUG)
        if (const unsigned code =
                runtime::logging::is_logged(runtime::logging::SS_P2SFTP, runtime::logging::msgclass::ERROR))
          runtime::logging::log(code, "%s: SSH_FXP_NAME state=#%d", peer_.name_text(), state_);
      switch (state_) {
        case 0:
          if (!fields_.parse(view)) return parse_result_t::more;
          count_ = fields_.u32(1);
          // Each entry takes two string lengths and a flags word at least.
          need(std::uint64_t{12} * count_);
          op_ = take<ops::if_name_t>();
          // This check comes after take, so the operation has already been taken when an empty
          // NAME is refused.
          if (count_ == 0) sftp_error::raise("unexpected NAME");
          state_ = 1;
          break;
        case 1:
          if (!entry_.parse(view)) return parse_result_t::more;
          state_ = 2;
          break;
        case 2:
          if (!attributes_.parse(view)) return parse_result_t::more;
          state_ = 3;
          break;
        default:
          // Once the callback has returned false, the remaining entries are still parsed so that
          // the packet is consumed, but they are no longer delivered.
          if (wanted_)
            wanted_ = op_->on_name(
                name_t{std::move(attributes_.value()), std::move(entry_.str(0)), std::move(entry_.str(1))});
          if (--count_ == 0) return parse_result_t::complete;
          entry_.reset();
          attributes_.reset();
          state_ = 1;
      }
    }
  }

  // Another READDIR for the same listing while it wants more.
  void execute() override {
    // The same operation is submitted again; readdir_t composes a fresh READDIR from its handle
    // each time it is serialized.
    if (wanted_)
      peer_.submit(op_);
    else
      op_->set_done();
  }

 private:
  parser_t entry_;  // filename, longname
  attributes_parser_t attributes_;
  ops::sh_name_t op_;
  unsigned count_ = 0;  // entries still to come
  bool wanted_ = true;
  int state_ = 0;  // 0 id and count, 1 names, 2 attributes, 3 delivery
};

}  // namespace

if_command_t::~if_command_t() = default;

// The comparison is done in 64 bits, so a count such as 12 * count_ cannot wrap.
void command_base_impl_t::need(std::uint64_t bytes) const {
  if (bytes > missing_) bad_message::raise("unexpected end of packet #%u", type_);
}

// missing_ refers to the body writer's counter, so this lowers the count that the writer checks.
void command_base_impl_t::consume(unsigned bytes) {
  need(bytes);
  missing_ -= bytes;
}

// Any other type gives null, which the body writer refuses as an unexpected packet type.
sh_command_t make_command(unsigned char type, client_t::impl_t& peer, unsigned& missing) {
  switch (type) {
    case SSH_FXP_VERSION:
      return std::make_shared<version>(peer, missing);
    case SSH_FXP_STATUS:
      return std::make_shared<status>(peer, missing);
    case SSH_FXP_HANDLE:
      return std::make_shared<handle>(peer, missing);
    case SSH_FXP_DATA:
      return std::make_shared<data>(peer, missing);
    case SSH_FXP_NAME:
      return std::make_shared<name>(peer, missing);
    case SSH_FXP_ATTRS:
      return std::make_shared<attrs>(peer, missing);
    default:
      return nullptr;
  }
}

}  // namespace network::proto::sftp::commands
