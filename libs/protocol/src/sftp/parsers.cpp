/*
 * Reads fixed-width big-endian integers and length-prefixed strings of a reply packet in pieces,
 * resuming where the bytes ran out. parser_t walks a list of field kinds, keeping the values read
 * and the index of the next field, so a later call with more bytes continues at that field.
 * attributes_parser_t chains three such lists: the flag word, then the fields those flags select,
 * then one string pair per extension, reset after each pair. Each field's size is reported to the
 * owning command through need() before it is read and through consume() after.
 */
#include "sftp/parsers.h"

#include "runtime/exceptions/kinds.h"
#include "sftp/commands.h"
#include "sftp/wire.h"

namespace network::proto::sftp::commands {
namespace {

using ::exceptions_namespace::BUG_exception;

// Callers check the view length first, so this never moves past the end of the bytes given.
void drop_front(runtime::lstr_t& view, unsigned bytes) {
  view.data += bytes;
  view.length -= bytes;
}

}  // namespace

if_parser_t::~if_parser_t() = default;

parser_t::parser_t(command_base_impl_t& owner, meta_t&& meta) : owner_(owner), meta_(std::move(meta)) {
  if (meta_.empty()) BUG_exception::raise("assertion failed: %s", "meta_.size() && \"parser cannot be empty\"");
  values_.reserve(meta_.size());
}

// Without this a finished parser stays done, and parse returns true at once with the previous
// record's values.
void parser_t::reset() {
  values_.clear();
  index_ = 0;
}

// A field is taken only when all its bytes are in view; otherwise the call returns false with
// index_ on that field and nothing of it consumed, so the next call starts that field over with
// the longer view.
bool parser_t::parse(runtime::lstr_t& view) {
  for (; index_ < meta_.size(); ++index_) {
    switch (meta_[index_]) {
      case meta_uint32:
        owner_.need(4);
        if (view.length < 4) return false;
        values_.emplace_back(wire::get_u32(view.data));
        owner_.consume(4);
        drop_front(view, 4);
        break;
      case meta_uint64:
        owner_.need(8);
        if (view.length < 8) return false;
        values_.emplace_back(wire::get_u64(view.data));
        owner_.consume(8);
        drop_front(view, 8);
        break;
      case meta_string: {
        owner_.need(4);
        if (view.length < 4) return false;
        const std::uint32_t length = wire::get_u32(view.data);
        // A string's full size is known once its 4-byte length is in, so it is checked against the
        // packet before the body arrives; e.g. length 10 needs 14 bytes. The 64-bit sum keeps a
        // length near 2^32 from wrapping.
        owner_.need(std::uint64_t{4} + length);
        // view.length is at least 4 here, so the subtraction cannot wrap.
        if (view.length - 4 < length) return false;
        values_.emplace_back(std::string(view.data + 4, length));
        owner_.consume(4 + length);
        drop_front(view, 4 + length);
        break;
      }
      default:
        BUG_exception::raise("unexpected meta #%d", static_cast<int>(meta_[index_]));
    }
  }
  return true;
}

// The index is checked against the values read rather than the field list, so asking for a field
// not parsed yet also raises.
parser_t::value_t& parser_t::get(unsigned index, meta_item_t type) {
  if (index >= values_.size())
    BUG_exception::raise("assertion failed: %s", "index < meta_.size() && \"index out of meta\"");
  if (meta_[index] != type)
    BUG_exception::raise("assertion failed: %s", "meta_[index] == type && \"meta type mismatch\"");
  return values_[index];
}

attributes_parser_t::attributes_parser_t(command_base_impl_t& owner)
    : owner_(owner), pflags_(owner, meta_t{meta_uint32}) {}

void attributes_parser_t::reset() {
  pflags_.reset();
  pbody_.reset();
  pext_.reset();
  flags_ = 0;
  ext_count_ = 0;
  attrs_ = attributes_t();
  state_ = 0;
}

// Each stage returns false on a short view and keeps state_, so the next call resumes inside the
// same stage.
bool attributes_parser_t::parse(runtime::lstr_t& view) {
  if (state_ == 0) {
    if (!pflags_.parse(view)) return false;
    flags_ = pflags_.u32(0);
    meta_t items;
    if (flags_ & attributes_t::SIZE) items.push_back(meta_uint64);
    if (flags_ & attributes_t::UIDGID) items.insert(items.end(), {meta_uint32, meta_uint32});
    if (flags_ & attributes_t::PERMISSIONS) items.push_back(meta_uint32);
    if (flags_ & attributes_t::ACMODTIME) items.insert(items.end(), {meta_uint32, meta_uint32});
    if (flags_ & attributes_t::EXTENDED) items.push_back(meta_uint32);
    // A flag word of 0 is a complete 4-byte block with every attribute left at its default.
    if (items.empty()) {
      state_ = 3;
      return true;
    }
    pbody_ = std::make_unique<parser_t>(owner_, std::move(items));
    state_ = 1;
  }
  if (state_ == 1) {
    if (!pbody_->parse(view)) return false;
    // Values sit in the order the items were pushed, so at advances in that same flag order.
    unsigned at = 0;
    if (flags_ & attributes_t::SIZE) attrs_.size = pbody_->u64(at++);
    if (flags_ & attributes_t::UIDGID) {
      attrs_.uid = pbody_->u32(at++);
      attrs_.gid = pbody_->u32(at++);
    }
    if (flags_ & attributes_t::PERMISSIONS) attrs_.permissions = pbody_->u32(at++);
    if (flags_ & attributes_t::ACMODTIME) {
      attrs_.atime = pbody_->u32(at++);
      attrs_.mtime = pbody_->u32(at++);
    }
    if (flags_ & attributes_t::EXTENDED) ext_count_ = pbody_->u32(at);
    // Each pair takes two string lengths at least.
    owner_.need(std::uint64_t{8} * ext_count_);
    if (ext_count_ == 0) {
      state_ = 3;
      return true;
    }
    pext_ = std::make_unique<parser_t>(owner_, meta_t{meta_string, meta_string});
    state_ = 2;
  }
  // Each pass completes one pair. A short view returns false with ext_count_ still counting the
  // pairs not yet read; e.g. two extensions with only the first in view leave ext_count_ at 1.
  while (state_ == 2) {
    if (!pext_->parse(view)) return false;
    // str() returns a reference into the parser, so the strings are moved out before reset() drops
    // them.
    attrs_.extended.emplace_back(std::move(pext_->str(0)), std::move(pext_->str(1)));
    if (--ext_count_ == 0)
      state_ = 3;
    else
      pext_->reset();
  }
  return true;
}

}  // namespace network::proto::sftp::commands
