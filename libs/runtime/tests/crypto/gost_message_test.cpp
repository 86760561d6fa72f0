// Encryption of messages and stream keys to a GOST key: the block layout, the digest of the
// data (libgcrypt's GOST R 34.11-94 as the oracle), and every way a block can be refused.
#include "crypto/crypto_fixtures.h"
#include "logging/fixture.h"
#include "runtime/crypto/gost_message.h"
#include "runtime/init/tunables.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace crypto_test;
using namespace gost_test;
using runtime::security::gost_signature_t;
using runtime::security::sh_gost_signature_t;
using runtime::security::signature::stream_key_t;

namespace {

// Reads four bytes at `at` as a big-endian number; for example 00 00 01 2C gives 300. The first
// byte is cast to unsigned before its shift of 24, so a top byte of 0x80 or more does not go
// through a signed int. There is no bounds check: the caller needs at + 4 <= size.
unsigned be32(const bytes& b, std::size_t at) {
  return static_cast<unsigned>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// The inverse of be32: i = 0 writes bits 31..24 and i = 3 writes bits 7..0.
void put_be32(bytes& b, std::size_t at, unsigned v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Copies the returned buffer of `size` bytes into a vector, so the tests compare results by value.
bytes encrypt(const gost_signature_t& key, const bytes& data) {
  unsigned size = 0;
  const auto out = key.encrypt(data.data(), static_cast<unsigned>(data.size()), size);
  return bytes(out.get(), out.get() + size);
}

bytes decrypt(const gost_signature_t& key, const bytes& message) {
  // Starts nonzero so that an empty result, as for n = 0 below, shows that decrypt itself set the
  // length to 0.
  unsigned size = 12345;
  const auto out = key.decrypt(message.data(), static_cast<unsigned>(message.size()), size);
  return bytes(out.get(), out.get() + size);
}

bytes encrypt_key(const gost_signature_t& key, stream_key_t& stream_key) {
  unsigned size = 0;
  // stream_key is filled by encrypt_key; the tests read its key afterwards.
  const auto out = key.encrypt_key(stream_key, size);
  return bytes(out.get(), out.get() + size);
}

// Made once per suite and shared by its tests: `key` for the round trips, and `other` to show that
// a block made for one key is refused by another.
struct GostMessage : ::testing::Test {
  static void SetUpTestSuite() {
    key = new_key();
    other = new_key();
  }
  static void TearDownTestSuite() { key.reset(), other.reset(); }
  static sh_gost_signature_t key, other;
};

sh_gost_signature_t GostMessage::key, GostMessage::other;

}  // namespace

// The asserted layout is an 8-byte head marker, a big-endian K at 8, the IV at 12..19, the digest
// at 20..51, K bytes of transported key, n bytes of ciphertext and a 4-byte tail. So 8 + 4 + 8 +
// 32 + 4 = 56 fixed bytes, and an empty text still gives 56 bytes.
TEST_F(GostMessage, MessagesRoundTripInTheirLayout) {
  for (const std::size_t n : {0u, 1u, 1000u}) {
    const bytes data = random_bytes(n, static_cast<std::uint32_t>(n + 1));
    const bytes message = encrypt(*key, data);
    ASSERT_GE(message.size(), 56u);
    const unsigned k = be32(message, 8);
    EXPECT_EQ(message.size(), k + n + 56);
    EXPECT_EQ(hex(bytes(message.begin(), message.begin() + 8)), "4752341001010101");
    EXPECT_EQ(hex(bytes(message.end() - 4, message.end())), "10345247");
    // The digest is taken over the plain data and checked against libgcrypt.
    EXPECT_EQ(hex(bytes(message.begin() + 20, message.begin() + 52)), hex(gcrypt_gost94(data)));
    // Not in the clear; one byte of ciphertext is that of the text once in 256 keys.
    if (n > 1) {
      EXPECT_NE(hex(bytes(message.begin() + 52 + k, message.end() - 4)), hex(data));
    }
    EXPECT_EQ(hex(decrypt(*key, message)), hex(data)) << n;
  }
  // A fresh key and IV every time; a public key alone can encrypt.
  const bytes data = random_bytes(64, 3);
  // Holds only the public coordinates and the uuid, with no private part.
  const gost_signature_t public_only(key->upubX, key->upubY, key->uuid);
  const bytes a = encrypt(*key, data), b = encrypt(public_only, data);
  EXPECT_NE(hex(bytes(a.begin() + 12, a.begin() + 20)), hex(bytes(b.begin() + 12, b.begin() + 20)));
  EXPECT_EQ(hex(decrypt(*key, b)), hex(data));
}

// Each damaged copy is decrypted with the key of its case. Texts ending in "because of " are
// matched as a prefix because the wrapped reason follows them. "version" sets byte 7, so 01010101
// becomes 0x1010102. "K beyond the end" sets K = size - 55, so 56 + K is one more than the size
// even with no data. 0xFFFFFFF0 + 56 = 0x100000028 goes past 32 bits.
TEST_F(GostMessage, DamagedMessagesAreRefused) {
  const bytes data = random_bytes(100, 4);
  const bytes good = encrypt(*key, data);
  const unsigned k = be32(good, 8);
  const auto changed = [&](const std::function<void(bytes&)>& change) {
    bytes m = good;
    change(m);
    return m;
  };
  const struct {
    const char* name;
    bytes message;
    const gost_signature_t* with;
    std::string expected;  // the message, or its start when it ends in "because of "
  } cases[] = {
      {"55 bytes", bytes(good.begin(), good.begin() + 55), key.get(), "invalid encrypted data: 55 bytes only"},
      {"head", changed([](bytes& m) { m[1] ^= 1; }), key.get(), "missed encryption marker"},
      {"tail", changed([](bytes& m) { m.back() ^= 1; }), key.get(), "missed encryption marker"},
      {"version", changed([](bytes& m) { m[7] = 2; }), key.get(), "unknown encrypt version 0x1010102"},
      {"K beyond the end", changed([&](bytes& m) { put_be32(m, 8, static_cast<unsigned>(m.size()) - 55); }), key.get(),
       "corrupted encrypted message"},
      {"K huge", changed([](bytes& m) { put_be32(m, 8, 0xFFFFFFF0u); }), key.get(), "corrupted encrypted message"},
      {"data", changed([&](bytes& m) { m[52 + k + 10] ^= 0x40; }), key.get(), "corrupted encrypted message content"},
      {"digest", changed([](bytes& m) { m[25] ^= 1; }), key.get(), "corrupted encrypted message content"},
      {"transported key", changed([&](bytes& m) { m[52 + k - 3] ^= 1; }), key.get(), "unable to decrypt key because of "},
      {"another key", good, other.get(), "unable to decrypt key because of "},
  };
  for (const auto& c : cases) {
    const std::string got = raised<key_error>([&] { decrypt(*c.with, c.message); });
    const std::string expected = c.expected;
    // "because of " is 11 characters, and rfind(expected, 0) == 0 means that got starts with
    // expected.
    if (expected.size() > 11 && expected.compare(expected.size() - 11, 11, "because of ") == 0)
      EXPECT_EQ(got.rfind(expected, 0), 0u) << c.name << ": " << got;
    else
      EXPECT_EQ(got, expected) << c.name;
  }
}

// The format could describe more, but nothing may be cut: more than 2^31 - 1 bytes are refused
// before a byte is read.
TEST_F(GostMessage, OversizedDataIsRefused) {
  // One real byte is passed but the length given is 2^31. The call must refuse it without reading
  // past that byte, and `size` must stay 0.
  const unsigned char byte = 0;
  unsigned size = 0;
  EXPECT_EQ(raised<key_error>([&] { key->encrypt(&byte, 0x80000000u, size); }),
            "unable to encrypt 2147483648 bytes: an encrypted message holds at most 2147483647");
  EXPECT_EQ(size, 0u);
}

// A key block is an 8-byte head marker, K at 8, K bytes and a 4-byte tail, so its size is K + 16.
// Its head differs from a message head, which is why "a message block" is refused.
TEST_F(GostMessage, StreamKeys) {
  stream_key_t sent, received;
  const bytes block = encrypt_key(*key, sent);
  const unsigned k = be32(block, 8);
  EXPECT_EQ(block.size(), k + 16);
  EXPECT_EQ(hex(bytes(block.begin(), block.begin() + 8)), "6772341001010101");
  EXPECT_EQ(hex(bytes(block.end() - 4, block.end())), "10347267");
  key->decrypt_key(block.data(), static_cast<unsigned>(block.size()), received);
  EXPECT_EQ(hex(sent.key, 32), hex(received.key, 32));
  EXPECT_NE(hex(sent.key, 32), std::string(64, '0'));

  stream_key_t again;
  encrypt_key(*key, again);
  EXPECT_NE(hex(sent.key, 32), hex(again.key, 32));

  // "longer" makes the size K + 17. "versioned" changes byte 4, so the field reads 0x2010101.
  // "tail" flips one tail byte.
  bytes longer = block;
  longer.insert(longer.end() - 4, 0);
  bytes versioned = block;
  versioned[4] = 2;
  bytes tail = block;
  tail[tail.size() - 2] ^= 1;
  const struct {
    const char* name;
    bytes block;
    const gost_signature_t* with;
    std::string expected;
  } cases[] = {
      {"15 bytes", bytes(block.begin(), block.begin() + 15), key.get(), "invalid encrypted key: 15 bytes only"},
      {"one byte more", longer, key.get(), "corrupted encrypted key"},
      {"version", versioned, key.get(), "unknown key encrypt version 0x2010101"},
      {"tail", tail, key.get(), "missed key encryption marker"},
      {"a message block", encrypt(*key, bytes(8)), key.get(), "missed key encryption marker"},
      {"another key", block, other.get(), "unable to decrypt key because of "},
  };
  for (const auto& c : cases) {
    stream_key_t out;
    // Prefilled with 0x5A, so the all-zero check below shows that decrypt_key cleared the key and
    // did not just leave it untouched.
    std::memset(out.key, 0x5A, sizeof out.key);
    const std::string got =
        raised<key_error>([&] { c.with->decrypt_key(c.block.data(), static_cast<unsigned>(c.block.size()), out); });
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name;
    EXPECT_EQ(hex(out.key, 32), std::string(64, '0')) << c.name;  // zeroed on every failure
  }
}

namespace {

// Saves the global DEBUG switch and restores it on teardown, so the value a test sets does not
// reach later tests.
struct GostMessageTraces : kst_test::no_loggers {
  void SetUp() override {
    no_loggers::SetUp();
    runtime::logging::last_repeat_avail(false);  // every line counts, repeated or not
    saved = runtime::security::signature::DEBUG;
  }
  void TearDown() override {
    runtime::security::signature::DEBUG = saved;
    no_loggers::TearDown();
  }
  bool saved = false;
};

bool any_line_has(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

// With the debug switch on, the IVs are traced and every stream key is announced by a mask:
// the key bytes never reach a log.
TEST_F(GostMessageTraces, IvsAreTracedAndKeysMasked) {
  // With DEBUG off, a full round trip must log nothing at all.
  const auto key = new_key();
  const auto log = add("GOST:DEBUG");
  runtime::security::signature::DEBUG = false;
  decrypt(*key, encrypt(*key, bytes(10)));
  EXPECT_TRUE(log->snapshot().empty());

  runtime::security::signature::DEBUG = true;
  const bytes message = encrypt(*key, bytes(10));
  char iv[32];
  // The expected decrypt trace, built from the message's IV words at 12 and 16 as two 8-digit
  // lower-case hex numbers.
  std::snprintf(iv, sizeof iv, "Decrypted IV=%08x:%08x", be32(message, 12), be32(message, 16));
  stream_key_t sent, received;
  const bytes block = encrypt_key(*key, sent);
  key->decrypt_key(block.data(), static_cast<unsigned>(block.size()), received);
  decrypt(*key, message);
  const std::vector<std::string> lines = log->snapshot();
  EXPECT_TRUE(any_line_has(lines, iv));
  EXPECT_TRUE(any_line_has(lines, "Encrypted IV="));
  int masks = 0;
  for (const std::string& line : lines) masks += line.find("Key: <32 bytes, not shown>") != std::string::npos;
  EXPECT_EQ(masks, 4);  // made and received, for the message and for the bare key
  // Lower case, upper case and the first four bytes are all checked, so no form of the key and no
  // part of it appears in the log.
  std::string upper = hex(sent.key, 32);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {hex(sent.key, 32), upper, hex(sent.key, 4)})
    EXPECT_FALSE(any_line_has(lines, text)) << text;
}
