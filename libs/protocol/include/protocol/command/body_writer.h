// Consumers of command bodies: the interface the command parser hands body pieces to, and
// the writer that stores a body in a file as it arrives, optionally encrypted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "runtime/text/lstr.h"

namespace runtime::security::aes {
class crypto_t;
}

namespace network::proto {

class body_writer_iface {
 public:
  virtual ~body_writer_iface();
  // Takes the next piece of the body.
  virtual void write(const char* data, unsigned length) = 0;

  // Bytes of the current body written so far; kept by the parser.
  std::uint32_t received = 0;
};

using sh_body_writer_iface = std::shared_ptr<body_writer_iface>;

// Stores a body in a file. The file holds exactly the bytes written (encrypted ones in their
// place once init_encrypt has been called), with no header or tag of its own.
class attach_file_writer : public body_writer_iface {
 public:
  // Creates the missing directories, then opens the file for appending, or emptied;
  // creat_io_error_exception when it cannot be opened. With `drop` the destructor removes it.
  attach_file_writer(const runtime::lstr_t& path, bool drop, bool append);
  ~attach_file_writer() override;
  attach_file_writer(const attach_file_writer&) = delete;
  attach_file_writer& operator=(const attach_file_writer&) = delete;

  // io_error_exception once closed; write_io_error_exception on a short write.
  void write(const char* data, unsigned length) override;
  // write_io_error_exception when the bytes still buffered cannot be written; the file is
  // closed either way.
  void close();
  void drop(bool on) { drop_ = on; }
  // Null once closed.
  std::FILE* file() const { return file_; }
  // Encrypts every later piece with AES-256 in GCM mode used as a stream cipher, keyed by the
  // passphrase and the two words. There is no tag: nothing detects a changed file, and two
  // writers with the same passphrase and words produce the same key stream, so a passphrase
  // and word pair must never serve two bodies whose secrecy matters.
  void init_encrypt(const runtime::lstr_t& passphrase, unsigned first, unsigned second);

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<runtime::security::aes::crypto_t> cipher_;
  bool drop_;
  bool append_;
};

// The path of a body file whose name a peer gave: `name` below `root`. Names that could leave
// the root (empty, absolute, with a ".." component, a backslash, a NUL or a drive prefix) raise
// text_protocol_error "invalid body file name \"%s\"" (quoted).
std::string body_file_path(const runtime::lstr_t& root, const runtime::lstr_t& name);

}  // namespace network::proto
