// Incremental readers of the fields of a reply packet. Each consumes whole fields from the
// front of the bytes it is given and counts them off its command's bytes still missing from
// the packet; a field that cannot fit in what the packet has left raises bad_message
// "unexpected end of packet #%u" as soon as its size is known, before its bytes arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "protocol/sftp/attributes.h"
#include "runtime/text/lstr.h"

namespace network::proto::sftp::commands {

class command_base_impl_t;

enum meta_item_t { meta_uint32 = 0, meta_uint64 = 1, meta_string = 2 };
using meta_t = std::vector<meta_item_t>;

class if_parser_t {
 public:
  virtual ~if_parser_t();
  // Back to the first field; the values read are dropped.
  virtual void reset() = 0;
  // True once every field has been read.
  virtual bool parse(runtime::lstr_t& view) = 0;
  virtual bool done() const = 0;
};

// A fixed list of fields.
class parser_t final : public if_parser_t {
 public:
  // BUG_exception "assertion failed: %s" for an empty list.
  parser_t(command_base_impl_t& owner, meta_t&& meta);

  void reset() override;
  bool parse(runtime::lstr_t& view) override;
  bool done() const override { return index_ == meta_.size(); }

  // The value of a field read; BUG_exception "assertion failed: %s" for an index out of the
  // list, one not read yet or of another type.
  std::uint32_t u32(unsigned index) { return std::get<std::uint32_t>(get(index, meta_uint32)); }
  std::uint64_t u64(unsigned index) { return std::get<std::uint64_t>(get(index, meta_uint64)); }
  std::string& str(unsigned index) { return std::get<std::string>(get(index, meta_string)); }

 private:
  using value_t = std::variant<std::uint32_t, std::uint64_t, std::string>;
  value_t& get(unsigned index, meta_item_t type);

  command_base_impl_t& owner_;
  meta_t meta_;
  std::vector<value_t> values_;  // one per field read
  unsigned index_ = 0;           // the next field
};

// An ATTRS block.
class attributes_parser_t final : public if_parser_t {
 public:
  explicit attributes_parser_t(command_base_impl_t& owner);

  void reset() override;
  bool parse(runtime::lstr_t& view) override;
  bool done() const override { return state_ == 3; }

  attributes_t& value() { return attrs_; }

 private:
  command_base_impl_t& owner_;
  parser_t pflags_;
  std::unique_ptr<parser_t> pbody_;  // the flagged fields
  std::unique_ptr<parser_t> pext_;   // one extension pair
  std::uint32_t flags_ = 0;
  std::uint32_t ext_count_ = 0;  // extension pairs still to read
  attributes_t attrs_;
  int state_ = 0;  // 0 flags, 1 flagged fields, 2 extension pairs, 3 done
};

}  // namespace network::proto::sftp::commands
