/*
 * Stores an incoming command body in a file, and checks body file names sent by the peer.
 * attach_file_writer opens its file when constructed and encrypts each piece once init_encrypt has
 * run. Failed writes can show up only at close(); the destructor also calls close() but ignores
 * its errors, and removes the file when drop is set. body_file_path accepts only relative names
 * without ".." segments and joins them to a root.
 */
#include "protocol/command/body_writer.h"

#include <vector>

#include "protocol/records/errors.h"
#include "runtime/crypto/aes_gcm.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/text/format.h"
#include "runtime/text/quote.h"

namespace network::proto {

body_writer_iface::~body_writer_iface() = default;

attach_file_writer::attach_file_writer(const runtime::lstr_t& path, bool drop, bool append)
    : path_(path.to_string()), drop_(drop), append_(append) {
  // Missing parent directories are created with mode 0755 before the open; "a+b" keeps the
  // existing content and "w+b" truncates it.
  runtime::file::create_path_to_file(path, 0755);
  if (!runtime::file::open(file_, path_.c_str(), append_ ? "a+b" : "w+b")) {
    const runtime::error_saver_t error;
    ::exceptions_namespace::creat_io_error_exception::raise("unable to create file \"%s\" because of %s", path_.c_str(),
                                                            get_last_error(error).c_str());
  }
}

attach_file_writer::~attach_file_writer() {
  try {
    close();
  } catch (const std::exception&) {
    // Whoever needs to know that the bytes reached the file calls close() first.
  }
  if (drop_) runtime::file_t(runtime::lstr_t(path_)).remove();
}

void attach_file_writer::write(const char* data, unsigned length) {
  if (file_ == nullptr)
    ::exceptions_namespace::io_error_exception::raise("write into closed file \"%s\"", path_.c_str());
  std::vector<char> encrypted;
  // The cipher writes into a buffer of the same size, so the file gets exactly length bytes either
  // way; pieces written before init_encrypt are stored as they are.
  if (cipher_) {
    encrypted.resize(length);
    cipher_->encrypt(data, encrypted.data(), length);
    data = encrypted.data();
  }
  if (std::fwrite(data, 1, length, file_) != length)
    ::exceptions_namespace::write_io_error_exception::raise("unable to write data piece to file \"%s\"", path_.c_str());
}

void attach_file_writer::close() {
  if (file_ == nullptr) return;
  // Pieces wait in the stream buffer: a disk that fills up shows only here.
  const bool flushed = std::fclose(file_) == 0;
  // file_ is cleared before the error is raised, so a second close(), including the destructor's,
  // does nothing.
  file_ = nullptr;
  if (!flushed) {
    const runtime::error_saver_t error;
    ::exceptions_namespace::write_io_error_exception::raise("unable to write data piece to file \"%s\" because of %s",
                                                            path_.c_str(), get_last_error(error).c_str());
  }
}

void attach_file_writer::init_encrypt(const runtime::lstr_t& passphrase, unsigned first, unsigned second) {
  cipher_ = std::make_unique<runtime::security::aes::crypto_t>(passphrase, first, second);
}

std::string body_file_path(const runtime::lstr_t& root, const runtime::lstr_t& name) {
  // Rejects empty names, names starting with '/', backslashes, NULs and a ':' as the second byte,
  // as in a drive letter.
  bool bad = name.length == 0 || name.data[0] == '/' || name.contain('\\') || name.contain('\0') ||
             (name.length >= 2 && name.data[1] == ':');
  // Each '/'-separated segment is compared with "..": "a/../b" fails, while "a..b" passes.
  for (runtime::lstr_t rest = name; !bad && rest.length != 0;) bad = rest.word('/', false).eq("..");
  if (bad) {
    std::string text;
    runtime::quote_string(name.data, name.length, text);
    exceptions_namespace::text_protocol_error::raise("invalid body file name \"%s\"", text.c_str());
  }
  std::string path = root.to_string();
  // A separator is added only between a non-empty root and the name: root "data" with name "x/y"
  // gives "data/x/y", and an empty root gives "x/y".
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name.data, name.length);
  return path;
}

}  // namespace network::proto
