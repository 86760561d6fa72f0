// Download writers: where a transfer client puts the body of an answer. A writer hands out
// buffers, learns where the data of the current answer starts (so that a download is resumed,
// restarted or cut back after an error answer) and is completed when the request ends.
//
// Order of calls during one talk(): restart_at(0xFFFFFFFF) for each pass; set_pos() at the
// start of each accepted answer and at its first body block; buf_get()/buf_free() for each
// piece of each block; restart_at(0) after a 416 answer; complete() when the pass ends, also
// when it ends by an exception.
#pragma once

#include <cstdint>
#include <string>

#include "internet/http/client.h"
#include "runtime/text/lstr.h"

namespace network {

class http_t::if_writer_t {
 public:
  if_writer_t();
  virtual ~if_writer_t();
  if_writer_t(const if_writer_t&) = delete;
  if_writer_t& operator=(const if_writer_t&) = delete;

  // The position the next try asks data from; 0xFFFFFFFF lets the writer choose it.
  virtual void restart_at(std::uint32_t position) = 0;
  // The data of the current answer starts at `position`.
  virtual void set_pos(std::uint32_t position) = 0;
  // A buffer of at most `size` bytes that the client may fill (an empty one fails the try).
  virtual runtime::lstr_t buf_get(std::uint32_t size) = 0;
  // The buffer's pointer with the number of bytes put into it.
  virtual void buf_free(const runtime::lstr_t& buffer) = 0;
  // The request has ended.
  virtual void complete() = 0;

  bool ok_only = true;            // bodies of answers other than 2xx are swallowed
  std::uint32_t restart = 0;      // where the next try asks data from (a Range when not 0)
  std::uint64_t base = 0;         // where the data of the current answer starts
  std::uint64_t written = 0;      // bytes written since `base`
  std::uint64_t start_time;       // timestamp ticks of the last set_pos
  std::uint64_t last_time;        // timestamp ticks of the last set_pos or complete
  // The size the caller expects at most: a body that would make the resource longer is cut
  // off there and fails the try.
  std::uint64_t limit = UINT64_MAX;
};

// Writes the body into a file through a 64 KiB buffer, which goes to the file whenever it is
// full, the position moves or the request ends; resumes a partly downloaded file.
class http_file_writer_t : public http_t::if_writer_t {
 public:
  static constexpr std::uint32_t buffer_size = 65536;

  // The file is opened on first use, created when missing, with mode 0644.
  explicit http_file_writer_t(const char* path);
  ~http_file_writer_t() override;

  // 0xFFFFFFFF: the size of the file minus one (the last byte is asked for again, so that a
  // complete file is answered with one byte), 0 for an empty or missing file.
  void restart_at(std::uint32_t position) override;
  // Cuts or extends the file to `position` and writes from there.
  void set_pos(std::uint32_t position) override;
  runtime::lstr_t buf_get(std::uint32_t size) override;
  void buf_free(const runtime::lstr_t& buffer) override;
  // Leaves the file exactly base + written bytes long and closes it; a file the request put no
  // data in (only opened to learn where to resume) is closed as it was.
  void complete() override;

  // Decodes the downloaded LZMA-alone file into a new file (mode 0644); the MD5 (lower-case
  // hexadecimal) and the size of the decoded bytes come back when the pointers are not null.
  void unpack(const std::string& destination, std::string* md5, std::uint32_t* size);

 protected:
  // Told of every run of bytes once it is in the file, with the position it went to, so that
  // a derived writer can follow what the file receives. Nothing by default.
  virtual void stored(const char* data, std::uint32_t length, std::uint64_t at);

 private:
  static constexpr std::uint64_t k_unknown = ~std::uint64_t(0);

  void open_file();
  void close_file() noexcept;
  // The size of the open file, asked of the file system once; k_unknown when that fails.
  std::uint64_t file_size();
  // Writes the bytes at the current position of the file.
  void write_out(const char* data, std::uint32_t length);
  void flush();

  std::string path_;
  int fd_ = -1;
  // While the file is open: its position and size as this writer left them, so that the file
  // system is asked and the file cut only when needed; and whether data were placed in it.
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = k_unknown;
  bool placed_ = false;
  std::uint32_t filled_ = 0;  // bytes of the buffer not in the file yet
  char buffer_[buffer_size];
};

// Collects the body in memory.
class http_string_writer_t : public http_t::if_writer_t {
 public:
  http_string_writer_t();
  ~http_string_writer_t() override;

  // 0xFFFFFFFF: the length of `data` minus one, 0 when it is empty.
  void restart_at(std::uint32_t position) override;
  void set_pos(std::uint32_t position) override;
  runtime::lstr_t buf_get(std::uint32_t size) override;
  void buf_free(const runtime::lstr_t& buffer) override;
  void complete() override;

  // Replaces `data` by its zlib inflation.
  void unpack();

  std::string data;
};

}  // namespace network
