/*
 * Checks the runtime's MD5 and SHA digests against published vectors, and checks their state
 * rules. A digest is fed, finalized once and only then read; restart makes it open again. Misuse
 * raises hash_exception, which can also be caught as api_exception. Copies carry either the open
 * state or the finished digest. File input adds to what was fed before, and open or read failures
 * are reported with the path and the underlying error as the reason.
 */
#include "runtime/hash/digest.h"

#include "runtime/exceptions/kinds.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using runtime::lstr_t;
using namespace runtime::hash;

template <class Digest>
std::string hex_of(const std::string& data) {
  Digest d;
  d.feed(lstr_t(data));
  return d.finalize().hex_digest();
}

// One million 'a' characters, the long-message vector.
const std::string million_a(1000000, 'a');
// The 448-bit, 56-character two-block vector used for SHA-1 and SHA-2/256.
const std::string abc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The 896-bit, 112-character vector used for SHA-384 and SHA-512.
const std::string abc896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

TEST(Digest, Md5MatchesRfc1321Suite) {
  struct {
    std::string in, hex;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_of<md5_t>(c.in), c.hex) << c.in;
  // The library's stored empty-string MD5 constant must equal a freshly computed one.
  EXPECT_EQ(hex_of<md5_t>(""), std::string(runtime::consts::lstr_empty_md5_hash.data,
                                            runtime::consts::lstr_empty_md5_hash.length));
}

TEST(Digest, ShaFamilyMatchesFips180Examples) {
  EXPECT_EQ(hex_of<sha1_t>("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_of<sha1_t>(abc448), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(hex_of<sha1_t>(million_a), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(hex_of<sha224_t>("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  EXPECT_EQ(hex_of<sha224_t>(abc448), "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525");
  EXPECT_EQ(hex_of<sha256_t>("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_of<sha256_t>(abc448), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex_of<sha256_t>(million_a), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(hex_of<sha384_t>("abc"),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(hex_of<sha384_t>(abc896),
            "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039");
  EXPECT_EQ(hex_of<sha512_t>("abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex_of<sha512_t>(abc896),
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
            "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
}

TEST(Digest, NamesLengthsAndRawBytes) {
  md5_t md5;
  sha1_t sha1;
  sha224_t sha224;
  sha256_t sha256;
  sha384_t sha384;
  sha512_t sha512;
  struct {
    if_hash_t* digest;
    const char* name;
    unsigned length;
  } const cases[] = {{&md5, "MD5", 16},         {&sha1, "SHA1", 20},     {&sha224, "SHA224", 28},
                     {&sha256, "SHA256", 32},   {&sha384, "SHA384", 48}, {&sha512, "SHA512", 64}};
  for (const auto& c : cases) {
    EXPECT_STREQ(c.digest->name(), c.name);
    // Finalizing a digest that was never fed gives the empty-message digest, whose length must
    // match the algorithm. The hex form has two characters per byte.
    const if_digest_t& read = c.digest->finalize();
    EXPECT_EQ(read.digest_length(), c.length);
    EXPECT_EQ(std::strlen(read.hex_digest()), 2u * c.length);
  }
  md5_t d;
  d.feed(lstr_t("abc"));
  d.finalize();
  // 0x90 and 0x72 are the first and last bytes of MD5("abc"), 900150...7f72.
  EXPECT_EQ(d.raw_digest()[0], 0x90);
  EXPECT_EQ(d.raw_digest()[15], 0x72);
}

TEST(Digest, FeedingInPiecesEqualsOneFeed) {
  sha256_t d;
  // 4093-byte pieces never line up with 64-byte blocks. 244 full pieces cover 998692 bytes, and
  // the last piece is 1308 bytes.
  for (std::size_t i = 0; i < million_a.size(); i += 4093)
    d.feed(lstr_t(million_a.data() + i, static_cast<unsigned>(std::min<std::size_t>(4093, million_a.size() - i))));
  // An empty feed must not change the state.
  d.feed(lstr_t());
  EXPECT_STREQ(d.finalize().hex_digest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

template <class F>
std::string hash_error(F f) {
  try {
    f();
  } catch (const exceptions_namespace::hash_exception::shell& e) {
    return e.what();
  }
  return "no hash_exception";
}

TEST(Digest, StateRules) {
  md5_t d;
  // While the digest is open, reading it raises.
  EXPECT_EQ(hash_error([&] { d.hex_digest(); }), "unable to retieve digest from non-finalized hash");
  EXPECT_EQ(hash_error([&] { d.raw_digest(); }), "unable to retieve digest from non-finalized hash");
  EXPECT_EQ(hash_error([&] { d.digest_length(); }), "unable to retieve digest length from non-finalized hash");
  d.feed(lstr_t("abc"));
  d.finalize();
  EXPECT_EQ(hash_error([&] { d.finalize(); }), "unable to finalize of finalized hash");
  EXPECT_EQ(hash_error([&] { d.feed(lstr_t("x")); }), "unable to update of finalized hash");
  // The finalized state is checked before the file is touched, so even a missing path gives the
  // finalized error.
  EXPECT_EQ(hash_error([&] { d.update_from_file("/nonexistent"); }), "unable to update of finalized hash");
  // After finalize the digest stays readable despite the failed calls.
  EXPECT_STREQ(d.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
  // restart returns the digest to the open, empty state.
  d.restart();
  EXPECT_EQ(hash_error([&] { d.hex_digest(); }), "unable to retieve digest from non-finalized hash");
  d.feed(lstr_t("a"));
  EXPECT_STREQ(d.finalize().hex_digest(), "0cc175b9c0f1b6a831c399e269772661");
  // Errors are API errors.
  EXPECT_THROW(d.finalize(), exceptions_namespace::api_exception::shell);
}

TEST(Digest, CopiesContinueOrKeepTheFinishedDigest) {
  md5_t open;
  open.feed(lstr_t("ab"));
  // Copying an open digest gives an independent continuation: each side goes on from "ab" on its
  // own.
  md5_t copy(open);
  copy.feed(lstr_t("c"));
  open.feed(lstr_t("x"));
  EXPECT_STREQ(copy.finalize().hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_STREQ(open.finalize().hex_digest(), hex_of<md5_t>("abx").c_str());

  // A copy of a finalized digest keeps both the result and the finalized state.
  const md5_t done(copy);
  EXPECT_STREQ(done.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
  md5_t assigned;
  assigned.feed(lstr_t("something else"));
  // Assignment replaces the open state with the finalized one, so feeding afterwards raises.
  assigned = done;
  EXPECT_STREQ(assigned.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_THROW(assigned.feed(lstr_t("x")), exceptions_namespace::hash_exception::shell);
  assigned.restart();
  // After restart nothing has been fed, so the result is the empty-message MD5.
  EXPECT_STREQ(assigned.finalize().hex_digest(), "d41d8cd98f00b204e9800998ecf8427e");
}

class DigestFile : public ::testing::Test {
 protected:
  // Each test gets its own fresh directory under /tmp.
  void SetUp() override {
    char pattern[] = "/tmp/kst-digest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Only files made through write are removed, which leaves the directory empty for rmdir.
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // O_EXCL means each name may be written only once per test.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(DigestFile, FileContentEqualsFedContent) {
  std::string content;
  for (std::size_t i = 0; i < 3 * 32768 + 5; ++i) content += static_cast<char>(i * 31 + i / 1000);
  // These sizes sit around 32768-byte boundaries: empty, one byte, exactly 32768, one past it, and
  // three blocks plus 5.
  for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(32768), std::size_t(32769), content.size()}) {
    const std::string data = content.substr(0, size);
    const std::string path = write("f" + std::to_string(size), data);
    sha1_t from_file;
    EXPECT_STREQ(from_file.update_from_file(path.c_str()).finalize().hex_digest(), hex_of<sha1_t>(data).c_str())
        << size;
  }
  // A file adds to what was fed before.
  const std::string path = write("tail", "c");
  md5_t d;
  d.feed(lstr_t("ab"));
  // The file's "c" follows the fed "ab", so the result is MD5("abc").
  EXPECT_STREQ(d.update_from_file(path.c_str()).finalize().hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(DigestFile, MissingFileNamesThePathAndTheOpenError) {
  const std::string path = dir_ + "/missing";
  md5_t d;
  try {
    d.update_from_file(path.c_str());
    FAIL() << "no error";
  } catch (const exceptions_namespace::hash_exception::shell& e) {
    const std::string text = e.what();
    // The message chains the hash error, the open error and then the system's reason.
    const std::string head = "unable to compute hash of file \"" + path + "\" because of unable to open file \"" +
                             path + "\" because of ";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_GT(text.size(), head.size()) << "the open error's reason text follows";
    // The open error is kept as the reason.
    ASSERT_TRUE(e.get_sh().ptr);
    ASSERT_TRUE(e.get_sh().ptr->reason().ptr);
    EXPECT_EQ(e.get_sh().ptr->reason().ptr->message().rfind("unable to open file", 0), 0u);
  }
  // The digest stays open and usable.
  EXPECT_STREQ(d.finalize().hex_digest(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(DigestFile, UnreadableFileRaisesTheReadError) {
  md5_t d;
  // Opening a directory read-only succeeds, but reading from it fails, so the read error is raised
  // instead of the open error.
  const std::string text = hash_error([&] { d.update_from_file(dir_.c_str()); });
  EXPECT_EQ(text.rfind("unable to compute hash of file \"" + dir_ + "\" because of unable to read block of file", 0),
            0u)
      << text;
}

}  // namespace
