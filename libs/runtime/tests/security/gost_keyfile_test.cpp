// Key files and key texts: the exact file forms, reading either case and gzip, private files
// readable by their owner only, and malformed files refused with the loaders' errors.
#include "gost/oracles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>

#include "runtime/exceptions/kinds.h"
#include "runtime/security/gost_signature.h"

using namespace gost_test;
using runtime::security::gost_signature_t;

namespace {

const std::string k_pub_head = "; Kestrel (R) Public key file\n; Do not edit!\n";
const std::string k_pri_head = "; Kestrel (R) Private key file\n; Do not edit!\n";
const std::string k_tail = "\n; ***EOF***\n";
const std::string k_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A key with known words: x[i] = 0x0A0B0C00 + i and y[i] = 0xF0E0D000 + i are not on the
// curve, so these tests use a generated key wherever the point matters.
gost_signature_t& generated() {
  static gost_signature_t key;
  if (key.kind() == 0) key.create_key();
  return key;
}

std::string text_of(const std::function<void(std::string&)>& writer) {
  std::string out;
  writer(out);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class Kind>
std::string raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const typename Kind::shell& e) {
    return e.what();
  }
  return "(nothing)";
}

using key_error = exceptions_namespace::gost_key_exception;

std::string hex_line(const unsigned* a) {
  std::string out;
  gost_signature_t::unsigned_arr8_as_string(a, out);
  return out;
}

int mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace

TEST(GostKeyFile, PublicFileRoundTrip) {
  scratch_dir dir;
  const gost_signature_t& key = generated();
  const std::string path = dir.file("etc/update.upub");  // the directory is made
  key.save_pub(path);
  const bytes saved = dir.read("etc/update.upub");
  const std::string text(saved.begin(), saved.end());
  EXPECT_EQ(text, k_pub_head + key.uuid + "\n" + hex_line(key.upubX) + "\n" + hex_line(key.upubY) + k_tail);
  EXPECT_EQ(text.size() - k_pub_head.size() - k_tail.size(), 166u);
  EXPECT_EQ(text, text_of([&](std::string& out) { key.pub_as_string(out); }));
  EXPECT_EQ(text.find_first_of("abcdef", k_pub_head.size() + 37), std::string::npos) << "upper-case digits";

  gost_signature_t loaded;
  loaded.load_pub(path);
  EXPECT_EQ(loaded.kind(), 1);
  EXPECT_EQ(loaded.uuid, key.uuid);
  EXPECT_TRUE(loaded == key);
  unsigned digest[8] = {1, 2, 3, 4, 5, 6, 7, 8}, r[8], s[8];
  generated().sign(digest, r, s);
  EXPECT_EQ(loaded.check(digest, r, s), 0);

  // Lower-case digits load; written again they are upper case.
  gost_signature_t relaxed;
  relaxed.load_pub_buf(k_pub_head + key.uuid + "\n" + lower(hex_line(key.upubX)) + "\n" +
                       lower(hex_line(key.upubY)) + k_tail);
  EXPECT_EQ(text_of([&](std::string& out) { relaxed.pub_as_string(out); }), text);
}

TEST(GostKeyFile, PrivateFilesAreOwnerOnlyAndMayBeCompressed) {
  scratch_dir dir;
  const gost_signature_t& key = generated();
  const std::string plain = dir.file("keys/plain.key"), packed = dir.file("keys/packed.key");
  key.save_pri(plain, false);
  key.save_pri(packed, true);
  EXPECT_EQ(mode_of(plain), 0600);
  EXPECT_EQ(mode_of(packed), 0600);
  EXPECT_EQ(mode_of(dir.file("keys")), 0700);
  const std::string expected = k_pri_head + key.uuid + "\n" + hex_line(key.ud) + "\n" + hex_line(key.upubX) + "\n" +
                               hex_line(key.upubY) + k_tail;
  const bytes on_disk = dir.read("keys/plain.key");
  EXPECT_EQ(std::string(on_disk.begin(), on_disk.end()), expected);
  EXPECT_EQ(expected.size() - k_pri_head.size() - k_tail.size(), 231u);
  const bytes gz = dir.read("keys/packed.key");
  ASSERT_GE(gz.size(), 2u);
  EXPECT_EQ(gz[0], 0x1f);
  EXPECT_EQ(gz[1], 0x8b);

  for (const std::string& path : {plain, packed}) {
    gost_signature_t loaded;
    loaded.load_pri(path);
    EXPECT_EQ(loaded.kind(), 3);
    EXPECT_EQ(loaded.uuid, key.uuid);
    EXPECT_TRUE(loaded == key);
    unsigned digest[8] = {8, 7, 6, 5, 4, 3, 2, 1}, r[8], s[8];
    loaded.sign(digest, r, s);
    EXPECT_EQ(key.check(digest, r, s), 0);
  }

  // A new file replaces the old one: another hard link keeps the old content.
  ASSERT_EQ(::link(plain.c_str(), dir.file("keys/old").c_str()), 0);
  gost_signature_t other;
  other.create_key();
  other.save_pri(plain, false);
  EXPECT_EQ(dir.read("keys/old"), on_disk);
  EXPECT_EQ(mode_of(plain), 0600);
}

TEST(GostKeyFile, ScalarOnlyPrivateFile) {
  const std::string d = hex_line(generated().ud);
  const std::string text = k_pri_head + k_uuid + "\n" + d + k_tail;
  gost_signature_t key;
  key.load_pri_buf(text);
  EXPECT_EQ(key.kind(), 2);
  EXPECT_EQ(key.uuid, k_uuid);
  EXPECT_EQ(hex_line(key.ud), d);
  EXPECT_EQ(text_of([&](std::string& out) { key.pri_as_string(out); }), text);
  // The key has no OpenSSL key to sign with.
  unsigned digest[8] = {}, r[8], s[8];
  EXPECT_NE(raised<key_error>([&] { key.sign(digest, r, s); }), "(nothing)");
}

TEST(GostKeyFile, MalformedFilesAreRefused) {
  const gost_signature_t& key = generated();
  const std::string x = hex_line(key.upubX), y = hex_line(key.upubY);
  const std::string body = key.uuid + "\n" + x + "\n" + y;
  std::string crlf = k_pub_head + body + k_tail;
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
  std::string no_lf = body;
  no_lf[36] = 'x';
  std::string bad_digit = body;
  bad_digit[50] = 'g';
  std::string signed_digit = body;
  signed_digit[37] = '+';
  const struct {
    const char* what;
    std::string text;
    std::string error;
  } pub_cases[] = {
      {"carriage returns", crlf, "invalid public key"},
      {"extra blank line", k_pub_head + body + "\n" + k_tail, "invalid public key"},
      {"no final line feed", k_pub_head + body + k_tail.substr(0, k_tail.size() - 1), "invalid public key"},
      {"private header", k_pri_head + body + k_tail, "invalid public key"},
      {"short", k_pub_head + body.substr(1) + k_tail, "invalid public key"},
      {"empty", "", "invalid public key"},
      {"header only", k_pub_head, "invalid public key"},
      {"no line feed after the UUID", k_pub_head + no_lf + k_tail, "invalid public key"},
      {"not a digit", k_pub_head + bad_digit + k_tail, "illegal char 0x67"},
      {"a sign", k_pub_head + signed_digit + k_tail, "illegal char 0x2b"},
  };
  for (const auto& c : pub_cases) {
    gost_signature_t loaded;
    std::string error;
    try {
      loaded.load_pub_buf(c.text);
      error = "(nothing)";
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
  }

  const std::string d = hex_line(key.ud);
  std::string pri_no_lf = key.uuid + "\n" + d + "\n" + x + "\n" + y;
  pri_no_lf[101] = ' ';
  // One digit of d changed: the point is no longer d·G.
  std::string other_d = d;
  other_d[20] = other_d[20] == '7' ? '8' : '7';
  const struct {
    const char* what;
    std::string text;
    const char* error;
  } pri_cases[] = {
      {"public header", k_pub_head + key.uuid + "\n" + d + k_tail, "invalid private key size"},
      {"odd size", k_pri_head + key.uuid + "\n" + d + "\n" + x + k_tail, "invalid private key size"},
      {"no final line feed", k_pri_head + key.uuid + "\n" + d + "\n; ***EOF***", "invalid private key size"},
      {"no line feed before x", k_pri_head + pri_no_lf + k_tail, "invalid private key"},
      {"scalar of another point", k_pri_head + key.uuid + "\n" + other_d + "\n" + x + "\n" + y + k_tail,
       "invalid private key"},
  };
  for (const auto& c : pri_cases) {
    gost_signature_t loaded;
    EXPECT_EQ(raised<key_error>([&] { loaded.load_pri_buf(c.text); }), c.error) << c.what;
  }
  gost_signature_t mismatched;
  EXPECT_THROW(mismatched.load_pri_buf(k_pri_head + key.uuid + "\n" + other_d + "\n" + x + "\n" + y + k_tail),
               key_error::shell);
  EXPECT_EQ(mismatched.kind(), 0) << "nothing of the refused pair is kept";
  gost_signature_t pair;
  pair.load_pri_buf(k_pri_head + key.uuid + "\n" + d + "\n" + x + "\n" + y + k_tail);
  EXPECT_EQ(pair.kind(), 3) << "the matching pair loads";

  // A point that is not on the curve is refused by OpenSSL.
  std::string off_curve = body;
  off_curve[37 + 63] = off_curve[37 + 63] == '0' ? '1' : '0';
  gost_signature_t loaded;
  EXPECT_EQ(raised<key_error>([&] { loaded.load_pub_buf(k_pub_head + off_curve + k_tail); })
                .rfind("unable to set public key coordinates because of ", 0),
            0u);

  // The generator (x = 1) loads as a public key; with x + p in place of x, the same point
  // modulo p, it is refused: coordinates lie below p.
  namespace curve = runtime::security::gost;
  const unsigned x_above_p[8] = {0xFFFFFD98, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  const std::string generator_y = hex_line(curve::gost_2001_ycurve);
  gost_signature_t generator;
  generator.load_pub_buf(k_pub_head + k_uuid + "\n" + hex_line(curve::gost_2001_xcurve) + "\n" + generator_y + k_tail);
  EXPECT_EQ(generator.kind(), 1);
  EXPECT_EQ(raised<key_error>([&] {
              loaded.load_pub_buf(k_pub_head + k_uuid + "\n" + hex_line(x_above_p) + "\n" + generator_y + k_tail);
            }).rfind("unable to set public key coordinates because of ", 0),
            0u);

  // Files: a missing one, one that is far too long.
  scratch_dir dir;
  EXPECT_EQ(raised<exceptions_namespace::open_io_error_exception>([&] { loaded.load_pub(dir.file("missing.upub")); })
                .rfind("unable to open file \"", 0),
            0u);
  const std::string big = dir.write("big.upub", bytes(1 << 20, 'A'));
  EXPECT_EQ(raised<key_error>([&] { loaded.load_pub(big); }), "invalid public key");
  // A gzip stream that breaks off is a read error, not a key.
  bytes broken = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
  const bytes noise = random_bytes(200, 9);
  broken.insert(broken.end(), noise.begin(), noise.end());
  const std::string truncated = dir.write("broken.upub", broken);
  EXPECT_EQ(raised<exceptions_namespace::io_error_exception>([&] { loaded.load_pub(truncated); }),
            "unable to read data from file \"" + truncated + "\"");
}

// A refused text changes nothing of the key loaded before; a point the curve refuses leaves
// no key at all rather than a mixture of the old key and the new numbers.
TEST(GostKeyFile, RefusedTextKeepsTheLoadedKey) {
  const gost_signature_t& key = generated();
  const std::string x = hex_line(key.upubX), y = hex_line(key.upubY), d = hex_line(key.ud);
  const std::string other_uuid = "11111111-2222-3333-4444-555555555555";
  const std::string public_text = k_pub_head + key.uuid + "\n" + x + "\n" + y + k_tail;
  std::string bad_second_line = k_pub_head + other_uuid + "\n" + y + "\n" + x + k_tail;
  bad_second_line[k_pub_head.size() + 37 + 64] = ' ';
  std::string bad_y = k_pub_head + other_uuid + "\n" + y + "\n" + x + k_tail;
  bad_y[k_pub_head.size() + 37 + 65 + 3] = 'g';
  std::string bad_private_y = k_pri_head + other_uuid + "\n" + d + "\n" + y + "\n" + x + k_tail;
  bad_private_y[k_pri_head.size() + 36 + 2 * 65] = ' ';  // the line feed before y

  for (const std::string& refused : {bad_second_line, bad_y}) {
    gost_signature_t loaded;
    loaded.load_pub_buf(public_text);
    EXPECT_THROW(loaded.load_pub_buf(refused), std::exception);
    EXPECT_EQ(loaded.kind(), 1);
    EXPECT_EQ(text_of([&](std::string& out) { loaded.pub_as_string(out); }), public_text);
  }
  gost_signature_t pair;
  pair.load_pri_buf(k_pri_head + key.uuid + "\n" + d + "\n" + x + "\n" + y + k_tail);
  EXPECT_THROW(pair.load_pri_buf(bad_private_y), key_error::shell);
  EXPECT_EQ(pair.kind(), 3);
  EXPECT_EQ(pair.uuid, key.uuid);
  unsigned digest[8] = {8, 7, 6, 5, 4, 3, 2, 1}, r[8], s[8];
  pair.sign(digest, r, s);
  EXPECT_EQ(key.check(digest, r, s), 0) << "the pair still signs as before";

  std::string off_curve = public_text;
  char& last = off_curve[k_pub_head.size() + 37 + 63];
  last = last == '0' ? '1' : '0';
  gost_signature_t loaded;
  loaded.load_pub_buf(public_text);
  EXPECT_THROW(loaded.load_pub_buf(off_curve), key_error::shell);
  EXPECT_EQ(loaded.kind(), 0);
  EXPECT_NE(loaded.check(digest, r, s), 0);
}

TEST(GostKeyFile, WordArrayTexts) {
  unsigned a[8];
  const std::string one = "00000001" + std::string(56, '0');
  gost_signature_t::unsigned_arr8_from_string(a, one.c_str(), 64);
  EXPECT_EQ(a[0], 1u);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(a[i], 0u);
  EXPECT_EQ(hex_line(a), one);

  const std::string mixed = "0123456789abcdefABCDEF0000000000FFFFFFFF00000000DEADBEEFcafebabe";
  gost_signature_t::unsigned_arr8_from_string(a, mixed.c_str(), 64);
  EXPECT_EQ(a[0], 0x01234567u);
  EXPECT_EQ(a[1], 0x89abcdefu);
  EXPECT_EQ(a[7], 0xcafebabeu);
  std::string upper = mixed;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(hex_line(a), upper);

  EXPECT_EQ(raised<key_error>([&] { gost_signature_t::unsigned_arr8_from_string(a, one.c_str(), 63); }),
            "string length is 63, expected 64");
  std::string bad = one;
  bad[3] = 'x';
  EXPECT_NE(raised<exceptions_namespace::number_format_exception>(
                [&] { gost_signature_t::unsigned_arr8_from_string(a, bad.c_str(), 64); }),
            "(nothing)");
}

TEST(GostKeyFile, ClassTexts) {
  scratch_dir dir;
  unsigned x[8], y[8];
  for (unsigned i = 0; i < 8; ++i) {
    x[i] = generated().upubX[i];
    y[i] = generated().upubY[i];
  }
  const gost_signature_t key(x, y, k_uuid);
  EXPECT_EQ(key.kind(), 2);
  key.save_pub_as_class(dir.file("pub.h"));
  const bytes saved = dir.read("pub.h");
  std::string expected = "struct gost_sign_with_pub_t : public gost_signature_t {\n  gost_sign_with_pub_t() {\n";
  expected += "    strncpy( uuid, \"" + k_uuid + "\", sizeof uuid );\n";
  char line[64];
  for (unsigned i = 0; i < 8; ++i) {
    std::snprintf(line, sizeof line, "    upubX[%u] = 0x%08x;\n", i, x[i]);
    expected += line;
  }
  for (unsigned i = 0; i < 8; ++i) {
    std::snprintf(line, sizeof line, "    upubY[%u] = 0x%08x;\n", i, y[i]);
    expected += line;
  }
  expected += "  }\n};\n";
  EXPECT_EQ(std::string(saved.begin(), saved.end()), expected);

  generated().save_pri_as_class(dir.file("pri.h"));
  const bytes pri = dir.read("pri.h");
  const std::string pri_text(pri.begin(), pri.end());
  EXPECT_EQ(pri_text.rfind("struct gost_sign_with_pri_t : public gost_signature_t {\n  gost_sign_with_pri_t() {\n", 0),
            0u);
  std::snprintf(line, sizeof line, "    ud[7] = 0x%08x;\n  }\n};\n", generated().ud[7]);
  EXPECT_EQ(pri_text.substr(pri_text.size() - std::strlen(line)), line);
  EXPECT_EQ(mode_of(dir.file("pri.h")), 0600);
}
