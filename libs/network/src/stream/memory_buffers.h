// The buffers over bytes in memory (a string, a block, a network buffer) and over a file.
// Each counts itself in its statistics group and traces its making, its blocks and its end
// (buffer_trace.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "network/ip/buffer.h"
#include "network/stream/data_buffer.h"
#include "network/stream/stat.h"

namespace network::stream {

// A block that keeps the buffer whose bytes it views alive.
class shared_data_data_block final : public basic_block {
 public:
  shared_data_data_block(shared_data&& owner, const runtime::lstr_t& bytes) noexcept
      : basic_block(bytes), owner_(std::move(owner)) {}

 private:
  shared_data owner_;
};

// A string, handed out whole in one block that shares the string.
class string_buffer final : public data_buffer {
 public:
  class string_data_data_block;

  // `made` names the factory in the trace: "ctor lstr_t&" or "ctor string&&".
  string_buffer(std::shared_ptr<std::string> text, const char* made);
  ~string_buffer() override;

  data_block next() override;
  void seek_start() override;
  std::uint32_t size() const override;
  void describe(std::string& out, unsigned limit) const override;

 private:
  std::uint64_t amount() const noexcept { return text_->size() + sizeof(*this); }

  std::shared_ptr<std::string> text_;
  bool handed_out_ = false;
};

// One block, handed out once as a new view of it that keeps the buffer alive: the consumer may
// advance its view while the block keeps its own.
class data_block_buffer final : public data_buffer {
 public:
  explicit data_block_buffer(data_block&& block);
  ~data_block_buffer() override;

  data_block next() override;
  void seek_start() override;
  std::uint32_t size() const override;
  void describe(std::string& out, unsigned limit) const override;

 private:
  std::uint64_t amount() const noexcept { return size() + sizeof(*this); }

  data_block block_;
  bool handed_out_ = false;
};

// The bytes of a network buffer as it reports them when the block is asked for.
class shbuffer_buffer final : public data_buffer {
 public:
  explicit shbuffer_buffer(ip::sh_buffer buffer);
  ~shbuffer_buffer() override;

  data_block next() override;
  void seek_start() override;
  std::uint32_t size() const override;
  void describe(std::string& out, unsigned limit) const override;

 private:
  ip::sh_buffer buffer_;
  bool handed_out_ = false;
};

template <class T>
using bufstat = ip::detail::sized_buffer<stat::output::file_buffer, T, ip::detail::buffer_base>;

// A file, read in blocks of at most 8192 bytes as they are asked for. The blocks own their
// bytes; the buffer keeps none of them.
class file_buffer final : public data_buffer {
 public:
  static constexpr std::uint32_t block_limit = 8192;

  // A block read from the file. It is not a network buffer: those operations raise
  // BUG_exception "%s invalid method called".
  class buffer final : public basic_block, public bufstat<buffer> {
   public:
    buffer(std::unique_ptr<char[]> bytes, std::uint32_t length);
    ~buffer() override;

    void resize(unsigned size) override;
    unsigned size() const override;
    unsigned char* data() override;

   private:
    // The bytes read, whatever the consumer does to the view.
    std::uint64_t amount() const noexcept { return read_ + sizeof(*this); }

    std::unique_ptr<char[]> bytes_;
    const std::uint32_t read_;
  };

  // Opens the file; open_io_error_exception when it cannot.
  explicit file_buffer(const std::string& path);
  ~file_buffer() override;

  data_block next() override;
  void seek_start() override;
  std::uint32_t size() const override;
  void describe(std::string& out, unsigned limit) const override;

 private:
  std::uint64_t amount() const noexcept { return path_.size() + sizeof(*this); }

  std::string path_;
  std::uint64_t size_at_open_ = 0;
  std::uint64_t left_ = 0;
  int fd_ = -1;
};

}  // namespace network::stream
