// Key files and key texts of gost_signature_t.
#include <openssl/crypto.h>

#include <cstring>

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_io.h"
#include "runtime/security/gost_signature.h"
#include "runtime/text/format.h"
#include "runtime/text/number.h"

namespace runtime::security {

namespace {

using key_error = exceptions_namespace::gost_key_exception;

const lstr_t k_pub_head = "; Kestrel (R) Public key file\n; Do not edit!\n";
const lstr_t k_pri_head = "; Kestrel (R) Private key file\n; Do not edit!\n";
const lstr_t k_tail = "\n; ***EOF***\n";
constexpr unsigned k_uuid = 36, k_number = 64;
constexpr unsigned k_pub_body = k_uuid + 1 + k_number + 1 + k_number;  // 166
constexpr unsigned k_pri_short_body = k_uuid + 1 + k_number;           // 101
constexpr unsigned k_pri_full_body = k_pri_short_body + 2 + 2 * k_number;  // 231
// Key files are a few hundred bytes; anything much longer is not one.
constexpr std::size_t k_read_limit = 64 * 1024;

// The body between the two header lines and the end line, or a null view when the text does
// not have that frame.
lstr_t body_of(lstr_t text, lstr_t head) {
  if (text.length < head.length + k_tail.length || !text.starts(head) || !text.ends(k_tail)) return lstr_t();
  return lstr_t(text.data + head.length, text.length - head.length - k_tail.length);
}

// Eight groups of eight hexadecimal digits, word 0 first.
void read_number(const char* text, unsigned a[8]) {
  for (unsigned i = 0; i < 8; ++i) a[i] = hex_string_to_num(lstr_t(text + 8 * i, 8));
}

void write_words(std::string& out, const char* name, const unsigned a[8]) {
  for (unsigned i = 0; i < 8; ++i) out += d_format("    %s[%u] = 0x%08lx;\n", name, i, static_cast<unsigned long>(a[i]));
}

// The key file's text, unpacked when it is gzip data (a plain file passes unchanged). This is
// what file_io_t::restore reads, except that reading stops after k_read_limit + 1 bytes: a
// longer file (or one that unpacks to more) is seen as too long without being held whole.
std::string read_key_file(lstr_t path) {
  const std::string name = path.to_string();
  file_io_t in{lstr_t(name)};
  in.open(true);
  std::string text(k_read_limit + 1, '\0');
  unsigned count = 0;
  in.read_data(text.data(), static_cast<unsigned>(text.size()), &count);
  // A read error has closed the stream already.
  if (count == ~0u)
    exceptions_namespace::io_error_exception::raise("unable to read data from file \"%s\"", name.c_str());
  in.close(true);
  text.resize(count);
  return text;
}

void write_key_file(lstr_t path, const std::string& text, int flags) {
  file_io_t::save(path.to_string().c_str(), lstr_t(text), flags | file_io_t::SAVE_MAKE_PATH);
}

}  // namespace

void gost_signature_t::unsigned_arr8_as_string(const unsigned a[8], std::string& out) {
  char digits[8 * 8 + 1];
  for (unsigned i = 0; i < 8; ++i) std::snprintf(digits + 8 * i, 9, "%08X", a[i]);
  out.append(digits, 8 * 8);
}

void gost_signature_t::unsigned_arr8_from_string(unsigned a[8], const char* text, int length) {
  if (length != static_cast<int>(k_number)) key_error::raise("string length is %u, expected 64", static_cast<unsigned>(length));
  for (unsigned i = 0; i < 8; ++i) a[i] = static_cast<unsigned>(lstr_t(text + 8 * i, 8).toul(16));
}

void gost_signature_t::load_pub_buf(lstr_t text) {
  // The whole text is read before anything of the key changes: a refused file leaves the
  // key loaded before as it was.
  const lstr_t body = body_of(text, k_pub_head);
  if (body.length != k_pub_body || body.data[k_uuid] != '\n' || body.data[k_uuid + 1 + k_number] != '\n')
    key_error::raise("invalid public key");
  unsigned x[8], y[8];
  read_number(body.data + k_uuid + 1, x);
  read_number(body.data + k_uuid + 2 + k_number, y);
  uuid.assign(body.data, k_uuid);
  std::memcpy(upubX, x, sizeof upubX);
  std::memcpy(upubY, y, sizeof upubY);
  kind_ = 1;
  std::memset(ud, 0, sizeof ud);
  try {
    store();
  } catch (...) {
    // A point the curve refuses leaves no key rather than a mixture of two.
    clean();
    kind_ = 0;
    throw;
  }
}

void gost_signature_t::load_pri_buf(lstr_t text) {
  const lstr_t body = body_of(text, k_pri_head);
  const bool full = body.length == k_pri_full_body;
  if (!full && body.length != k_pri_short_body) key_error::raise("invalid private key size");
  const char* p = body.data + k_uuid;
  if (p[0] != '\n' || (full && (p[1 + k_number] != '\n' || p[2 + 2 * k_number] != '\n')))
    key_error::raise("invalid private key");
  unsigned d[8], x[8] = {}, y[8] = {};
  read_number(p + 1, d);
  if (full) {
    read_number(p + 2 + k_number, x);
    read_number(p + 3 + 2 * k_number, y);
  }
  uuid.assign(body.data, k_uuid);
  std::memcpy(ud, d, sizeof ud);
  OPENSSL_cleanse(d, sizeof d);
  if (!full) {
    kind_ = 2;
    return;
  }
  kind_ = 3;
  std::memcpy(upubX, x, sizeof upubX);
  std::memcpy(upubY, y, sizeof upubY);
  try {
    store();
  } catch (...) {
    clean();
    kind_ = 0;
    throw;
  }
  // A public point that is not the private scalar's would make signatures no check accepts.
  if (!pair_matches()) {
    clean();
    kind_ = 0;
    key_error::raise("invalid private key");
  }
}

void gost_signature_t::load_pub(lstr_t path) { load_pub_buf(read_key_file(path)); }

void gost_signature_t::load_pri(lstr_t path) {
  std::string text = read_key_file(path);
  load_pri_buf(text);
  std::fill(text.begin(), text.end(), '\0');
}

void gost_signature_t::pub_as_string(std::string& out) const {
  out.reserve(out.size() + 512);
  out.append(k_pub_head.data, k_pub_head.length);
  out += uuid;
  out += '\n';
  unsigned_arr8_as_string(upubX, out);
  out += '\n';
  unsigned_arr8_as_string(upubY, out);
  out.append(k_tail.data, k_tail.length);
}

void gost_signature_t::pri_as_string(std::string& out) const {
  out.reserve(out.size() + 512);
  out.append(k_pri_head.data, k_pri_head.length);
  out += uuid;
  out += '\n';
  unsigned_arr8_as_string(ud, out);
  if (kind_ == 3) {
    out += '\n';
    unsigned_arr8_as_string(upubX, out);
    out += '\n';
    unsigned_arr8_as_string(upubY, out);
  }
  out.append(k_tail.data, k_tail.length);
}

void gost_signature_t::save_pub(lstr_t path) const {
  std::string text;
  pub_as_string(text);
  write_key_file(path, text, 0);
}

void gost_signature_t::save_pri(lstr_t path, bool compress) const {
  std::string text;
  pri_as_string(text);
  write_key_file(path, text, file_io_t::SAVE_PRIVATE | (compress ? file_io_t::SAVE_COMPRESSED : 0));
  std::fill(text.begin(), text.end(), '\0');
}

void gost_signature_t::save_pub_as_class(lstr_t path) const {
  std::string text = "struct gost_sign_with_pub_t : public gost_signature_t {\n  gost_sign_with_pub_t() {\n";
  text += d_format("    strncpy( uuid, \"%s\", sizeof uuid );\n", uuid.c_str());
  write_words(text, "upubX", upubX);
  write_words(text, "upubY", upubY);
  text += "  }\n};\n";
  write_key_file(path, text, 0);
}

void gost_signature_t::save_pri_as_class(lstr_t path) const {
  std::string text = "struct gost_sign_with_pri_t : public gost_signature_t {\n  gost_sign_with_pri_t() {\n";
  text += d_format("    strncpy( uuid, \"%s\", sizeof uuid );\n", uuid.c_str());
  write_words(text, "upubX", upubX);
  write_words(text, "upubY", upubY);
  write_words(text, "ud", ud);
  text += "  }\n};\n";
  write_key_file(path, text, file_io_t::SAVE_PRIVATE);
  std::fill(text.begin(), text.end(), '\0');
}

}  // namespace runtime::security
