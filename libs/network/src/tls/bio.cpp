/*
 * Builds two custom OpenSSL BIO types. The output one appends everything written to a std::string
 * it owns. The input one reads from a pointer and length into the caller's bytes without copying
 * them. bio_methods::instance makes their method tables once, and they are freed with it. view
 * points an input BIO at bytes, which must stay alive while it is read, and collected returns an
 * output BIO's string.
 */
#include "tls/bio.h"

#include <openssl/bio.h>

#include <cstring>

#include "runtime/exceptions/kinds.h"

namespace network::tls::utils {

namespace {

// ---- the output BIO: appends to an owned string ----

int wr_string_write_ex(BIO* bio, const char* data, size_t length, size_t* written) {
  // Every byte is taken, so the write always reports the whole length and success.
  static_cast<std::string*>(BIO_get_data(bio))->append(data, length);
  *written = length;
  return 1;
}

int wr_string_puts(BIO* bio, const char* text) {
  const std::size_t length = std::strlen(text);
  static_cast<std::string*>(BIO_get_data(bio))->append(text, length);
  return static_cast<int>(length);
}

long wr_string_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_PENDING:
      // Pending output is the size of the collected string.
      return static_cast<long>(static_cast<std::string*>(BIO_get_data(bio))->size());
    case BIO_CTRL_FLUSH:
      // Nothing is buffered, so a flush has nothing to do and succeeds; any other command returns
      // 0.
      return 1;
    default:
      return 0;
  }
}

int wr_string_create(BIO* bio) {
  BIO_set_init(bio, 1);
  BIO_set_data(bio, new std::string());
  return 1;
}

int wr_string_destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  delete static_cast<std::string*>(BIO_get_data(bio));
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);
  return 1;
}

// ---- the input BIO: reads from a view of the caller's bytes ----

int ro_lstr_read_ex(BIO* bio, char* out, size_t length, size_t* read) {
  *read = 0;
  if (bio == nullptr || out == nullptr || length == 0) return 1;
  auto* v = static_cast<lstr_view*>(BIO_get_data(bio));
  // An empty view returns 0 with the read and retry flags set, so the caller sees "no data for
  // now" rather than a hard failure.
  if (v->length == 0) {
    BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return 0;
  }
  BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  // Example: with a view of 10 bytes, a read of 4 copies 4 and leaves 6 for the next read.
  const std::size_t n = length < v->length ? length : v->length;
  std::memcpy(out, v->data, n);
  v->data += n;
  v->length -= static_cast<std::uint32_t>(n);
  *read = n;
  return 1;
}

int ro_lstr_gets(BIO* bio, char* out, int size) {
  if (bio == nullptr || out == nullptr || size <= 0) return 0;
  auto* v = static_cast<lstr_view*>(BIO_get_data(bio));
  if (v->length == 0) {
    BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
  BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  int copied = 0;
  // Copies up to `size` bytes and stops after a newline, which is consumed but not stored.
  // Example: "ab\ncd" gives "ab" and returns 2, leaving "cd" in the view.
  while (v->length != 0 && copied < size) {
    const char c = *v->data++;
    --v->length;
    if (c == '\n') break;
    out[copied++] = c;
  }
  return copied;
}

long ro_lstr_ctrl(BIO* bio, int command, long, void*) {
  // The only command answered is the pending count: the bytes of the view still unread.
  return command == BIO_CTRL_PENDING ? static_cast<long>(static_cast<lstr_view*>(BIO_get_data(bio))->length) : 0;
}

int ro_lstr_create(BIO* bio) {
  BIO_set_init(bio, 1);
  BIO_set_data(bio, new lstr_view());
  return 1;
}

int ro_lstr_destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  delete static_cast<lstr_view*>(BIO_get_data(bio));
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);
  return 1;
}

void check(bool ok, const char* step) {
  // A failed setup step raises a BUG exception that names the step.
  if (!ok) exceptions_namespace::BUG_exception::raise("assertion failed: %s", step);
}

}  // namespace

bio_methods::bio_methods() {
  try {
    wr_string_ = BIO_meth_new(BIO_get_new_index() + 0x209, "write string BIO");
    check(wr_string_ != nullptr, "wr_string_BIO");
    check(BIO_meth_set_write_ex(wr_string_, wr_string_write_ex),
          "BIO_meth_set_write_ex( wr_string_BIO, utils::wr_string_write_ex )");
    check(BIO_meth_set_puts(wr_string_, wr_string_puts), "BIO_meth_set_puts ( wr_string_BIO, utils::wr_string_puts )");
    check(BIO_meth_set_ctrl(wr_string_, wr_string_ctrl), "BIO_meth_set_ctrl ( wr_string_BIO, utils::wr_string_ctrl )");
    check(BIO_meth_set_create(wr_string_, wr_string_create),
          "BIO_meth_set_create ( wr_string_BIO, utils::wr_string_create )");
    check(BIO_meth_set_destroy(wr_string_, wr_string_destroy),
          "BIO_meth_set_destroy ( wr_string_BIO, utils::wr_string_destroy )");

    ro_lstr_ = BIO_meth_new(BIO_get_new_index() + 0x209, "read lstr_t BIO");
    check(ro_lstr_ != nullptr, "ro_lstr_BIO");
    check(BIO_meth_set_read_ex(ro_lstr_, ro_lstr_read_ex), "BIO_meth_set_read_ex( ro_lstr_BIO, utils::ro_lstr_read_ex )");
    check(BIO_meth_set_gets(ro_lstr_, ro_lstr_gets), "BIO_meth_set_gets ( ro_lstr_BIO, utils::ro_lstr_gets )");
    check(BIO_meth_set_ctrl(ro_lstr_, ro_lstr_ctrl), "BIO_meth_set_ctrl ( ro_lstr_BIO, utils::ro_lstr_ctrl )");
    check(BIO_meth_set_create(ro_lstr_, ro_lstr_create), "BIO_meth_set_create ( ro_lstr_BIO, utils::ro_lstr_create )");
    check(BIO_meth_set_destroy(ro_lstr_, ro_lstr_destroy),
          "BIO_meth_set_destroy( ro_lstr_BIO, utils::ro_lstr_destroy )");
  } catch (...) {
    // On any failure, frees both tables and rethrows.
    BIO_meth_free(wr_string_);
    BIO_meth_free(ro_lstr_);
    throw;
  }
}

bio_methods::~bio_methods() {
  BIO_meth_free(wr_string_);
  BIO_meth_free(ro_lstr_);
}

const bio_methods& bio_methods::instance() {
  // A function-local static: built on the first call, once even with concurrent callers, and freed
  // at program exit.
  static const bio_methods methods;
  return methods;
}

void view(BIO* input, const void* data, std::uint32_t length) noexcept {
  // Only the pointer and length are stored; any unread rest of an earlier view is dropped.
  auto* v = static_cast<lstr_view*>(BIO_get_data(input));
  v->data = static_cast<const char*>(data);
  v->length = length;
}

// A reference into the BIO, valid while the BIO lives.
std::string& collected(BIO* output) noexcept { return *static_cast<std::string*>(BIO_get_data(output)); }

}  // namespace network::tls::utils
