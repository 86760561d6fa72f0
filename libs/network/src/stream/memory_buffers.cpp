/*
 * Implements the memory and file buffers, each of which hands out its bytes through next(). The
 * memory kinds give one block, then empty blocks until seek_start rewinds them. The file kind
 * reads the file in blocks of at most block_limit bytes until it is used up. Every kind counts
 * itself in its statistics group when made and when ended, with the same amount both times, and
 * traces each block it hands out.
 */
#include "stream/memory_buffers.h"

#include <algorithm>
#include <typeinfo>
#include <utility>

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "runtime/text/format.h"
#include "stream/buffer_trace.h"

namespace network::stream {

using detail::trace;
using detail::trace_seek;

namespace {

// The first `limit` bytes of a view (all of it when `limit` is 0 or beyond its end).
std::string head(const char* data, std::uint32_t length, unsigned limit) {
  // A null view gives an empty string even when `length` is not 0.
  if (data == nullptr) return {};
  // For a 10-byte view, limit 4 gives 4 bytes, and limit 0 or 20 gives all 10.
  return std::string(data, limit != 0 ? std::min<std::uint32_t>(limit, length) : length);
}

}  // namespace

// ---- string ----

class string_buffer::string_data_data_block final : public basic_block {
 public:
  // The block views the string's bytes and shares the string, so the view stays valid while the
  // block lives, even if the buffer goes first.
  explicit string_data_data_block(std::shared_ptr<std::string> text) noexcept
      : basic_block(runtime::lstr_t(text->data(), static_cast<std::uint32_t>(text->size()))), text_(std::move(text)) {}

 private:
  std::shared_ptr<std::string> text_;
};

string_buffer::string_buffer(std::shared_ptr<std::string> text, const char* made) : text_(std::move(text)) {
  detail::made<stat::output::string_buffer>(this, counted(), amount(), made);
}

string_buffer::~string_buffer() {
  detail::ended<stat::output::string_buffer>(this, counted(), amount(), "dtor()");
}

data_block string_buffer::next() {
  // The first call after making or after seek_start hands out the whole string. Each later call
  // gives an empty block.
  data_block block = handed_out_ ? basic_block::empty() : std::make_shared<string_data_data_block>(text_);
  handed_out_ = true;
  trace(this, "next", block->length, typeid(*this));
  return block;
}

void string_buffer::seek_start() {
  handed_out_ = false;
  trace_seek(this, typeid(*this));
}

std::uint32_t string_buffer::size() const { return static_cast<std::uint32_t>(text_->size()); }

void string_buffer::describe(std::string& out, unsigned limit) const {
  // `out` is replaced, not appended to.
  out = head(text_->data(), size(), limit);
}

// ---- block ----

data_block_buffer::data_block_buffer(data_block&& block) : block_(std::move(block)) {
  detail::made<stat::output::data_block>(this, counted(), amount());
}

data_block_buffer::~data_block_buffer() {
  detail::ended<stat::output::data_block>(this, counted(), amount());
}

data_block data_block_buffer::next() {
  // A buffer without a block hands out only empty blocks. The view it hands out keeps this buffer,
  // and through it `block_`, alive.
  data_block block =
      handed_out_ || !block_ ? basic_block::empty() : basic_block::create(shared_from_this(), *block_);
  handed_out_ = true;
  trace(this, "next", block->length, typeid(*this));
  return block;
}

void data_block_buffer::seek_start() {
  handed_out_ = false;
  trace_seek(this, typeid(*this));
}

std::uint32_t data_block_buffer::size() const { return block_ ? block_->length : 0; }

void data_block_buffer::describe(std::string& out, unsigned limit) const {
  out = block_ ? head(block_->data, block_->length, limit) : std::string();
}

// ---- network buffer ----

shbuffer_buffer::shbuffer_buffer(ip::sh_buffer buffer) : buffer_(std::move(buffer)) {
  // The count covers the object alone, not the network buffer's bytes.
  detail::made<stat::output::shbuffer_buffer>(this, counted(), sizeof(*this));
}

shbuffer_buffer::~shbuffer_buffer() {
  detail::ended<stat::output::shbuffer_buffer>(this, counted(), sizeof(*this));
}

data_block shbuffer_buffer::next() {
  data_block block;
  if (handed_out_) {
    block = basic_block::empty();
  } else {
    // The bytes and the length are read from the network buffer at this call, not when the buffer
    // was made.
    const runtime::lstr_t bytes(reinterpret_cast<const char*>(buffer_->data()), buffer_->size());
    block = basic_block::create(shared_from_this(), bytes);
  }
  handed_out_ = true;
  trace(this, "next", block->length, typeid(*this));
  return block;
}

void shbuffer_buffer::seek_start() {
  handed_out_ = false;
  trace_seek(this, typeid(*this));
}

std::uint32_t shbuffer_buffer::size() const { return buffer_->size(); }

void shbuffer_buffer::describe(std::string& out, unsigned limit) const {
  out = head(reinterpret_cast<const char*>(buffer_->data()), buffer_->size(), limit);
}

// ---- file ----

file_buffer::buffer::buffer(std::unique_ptr<char[]> bytes, std::uint32_t length)
    : basic_block(runtime::lstr_t(bytes.get(), length)), bytes_(std::move(bytes)), read_(length) {
  // The amount uses read_, so the destructor counts off the same bytes even after the consumer has
  // shortened its view.
  detail::made<stat::output::file_buffer>(this, stat_enabled, amount());
}

file_buffer::buffer::~buffer() {
  detail::ended<stat::output::file_buffer>(this, stat_enabled, amount());
}

void file_buffer::buffer::resize(unsigned) {
  exceptions_namespace::BUG_exception::raise("%s invalid method called", runtime::demangle_t(typeid(*this)).name);
}

unsigned file_buffer::buffer::size() const {
  exceptions_namespace::BUG_exception::raise("%s invalid method called", runtime::demangle_t(typeid(*this)).name);
}

unsigned char* file_buffer::buffer::data() {
  exceptions_namespace::BUG_exception::raise("%s invalid method called", runtime::demangle_t(typeid(*this)).name);
}

file_buffer::file_buffer(const std::string& path) : path_(path) {
  if (!runtime::file::open(fd_, path_.c_str(), runtime::file::OF_READONLY, 0)) {
    // The error is saved before anything else runs, so the message reports the failure of the
    // open.
    const runtime::error_saver_t saved;
    fd_ = -1;
    exceptions_namespace::open_io_error_exception::raise("unable to open file \"%s\" because of %s", path_.c_str(),
                                                         get_last_error(saved).c_str());
  }
  // The size is taken once, at open. left_ counts down from it as blocks are read.
  size_at_open_ = left_ = runtime::file::get_size(fd_);
  detail::made<stat::output::file_buffer>(this, counted(), amount());
}

file_buffer::~file_buffer() {
  if (fd_ != -1) runtime::file::close(fd_);
  detail::ended<stat::output::file_buffer>(this, counted(), amount());
}

data_block file_buffer::next() {
  data_block block;
  if (left_ == 0) {
    block = basic_block::empty();
  } else {
    // A 20000-byte file gives blocks of 8192, 8192 and 3616 bytes, then empty blocks.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left_, block_limit));
    std::unique_ptr<char[]> bytes(new char[n]);
    const int read = runtime::file::read(fd_, bytes.get(), static_cast<int>(n));
    if (read < 0) {
      const runtime::error_saver_t saved;
      exceptions_namespace::read_io_error_exception::raise("failed to read file \"%s\" because of %s", path_.c_str(),
                                                           get_last_error(saved).c_str());
    }
    // A short read raises as well, so a block is never shorter than the size asked for.
    if (static_cast<std::uint32_t>(read) != n)
      exceptions_namespace::read_io_error_exception::raise(
          "failed to read file \"%s\" because of mismatch between requested size and data read", path_.c_str());
    // left_ drops only after a full read, so a raise leaves it as it was.
    left_ -= n;
    block = std::make_shared<buffer>(std::move(bytes), n);
  }
  trace(this, "next", block->length, typeid(*this));
  return block;
}

void file_buffer::seek_start() {
  // The seek gives all ones on failure.
  if (runtime::file::seek(fd_, 0, 0) == ~std::uint64_t{0}) {
    const runtime::error_saver_t saved;
    exceptions_namespace::read_io_error_exception::raise("failed to rewind file \"%s\" because of %s", path_.c_str(),
                                                         get_last_error(saved).c_str());
  }
  // left_ goes back to the size at open, so the next block starts the file again.
  left_ = size_at_open_;
  trace_seek(this, typeid(*this));
}

// A size past 32 bits keeps only its low 32 bits.
std::uint32_t file_buffer::size() const { return static_cast<std::uint32_t>(size_at_open_); }

// Ignores `limit` and appends to `out`, whereas the memory kinds replace it.
void file_buffer::describe(std::string& out, unsigned) const { out.append("file://").append(path_); }

}  // namespace network::stream
