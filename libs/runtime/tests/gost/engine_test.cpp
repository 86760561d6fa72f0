// The process's GOST engine as the library builds it at load: its methods are the copies with
// the system's S-box, and they agree with libgcrypt and the OpenSSL GOST engine.
#include "gost/oracles.h"
#include "runtime/gost/engine.h"

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <string>

using namespace gost_test;

namespace {

// Each call returns the same process-wide engine object.
runtime::gost::engine_t& gost() { return runtime::gost::engine_t::instance(); }

// Digests `data` with `md` through the GOST engine. A nonempty mac_key is passed as a 32-byte key
// before any data. If any EVP step fails, the result is empty, and the output size comes from the
// method.
bytes digest_of(const EVP_MD* md, const bytes& data, const bytes& mac_key = {}) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  const bool ok = EVP_DigestInit_ex(ctx, md, gost().engine()) == 1 &&
                  (mac_key.empty() || EVP_MD_CTX_ctrl(ctx, KST_GOST_MD_CTRL_SET_KEY, 32,
                                                      const_cast<unsigned char*>(mac_key.data())) == 1) &&
                  EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? out : bytes{};
}

}  // namespace

TEST(GostEngine, BuiltAtLoadWithTheMethodCopies) {
  runtime::gost::engine_t& e = gost();
  // instance() returns one object, so two calls give the same address.
  EXPECT_EQ(&e, &runtime::gost::engine_t::instance());
  // An empty error text means the build at load succeeded.
  EXPECT_EQ(e.error(), "");
  ASSERT_NE(e.engine(), nullptr);
  EXPECT_STREQ(ENGINE_get_id(e.engine()), "gost");
  ASSERT_NE(e.md(), nullptr);
  ASSERT_NE(e.mac(), nullptr);
  ASSERT_NE(e.cipher(), nullptr);
  EXPECT_EQ(EVP_MD_get_type(e.md()), NID_id_GostR3411_94);
  EXPECT_EQ(EVP_MD_get_type(e.mac()), NID_id_Gost28147_89_MAC);
  EXPECT_EQ(EVP_CIPHER_get_nid(e.cipher()), NID_id_Gost28147_89);

  // The selectors hand out the copies; other requests go to the library's selectors.
  EXPECT_EQ(ENGINE_get_digest(e.engine(), NID_id_GostR3411_94), e.md());
  EXPECT_EQ(ENGINE_get_digest(e.engine(), NID_id_Gost28147_89_MAC), e.mac());
  EXPECT_EQ(ENGINE_get_cipher(e.engine(), NID_id_Gost28147_89), e.cipher());
  // The counter cipher is served by the library's own selector, so it exists but is not the CFB
  // copy.
  const EVP_CIPHER* counter = ENGINE_get_cipher(e.engine(), NID_gost89_cnt);
  ASSERT_NE(counter, nullptr);
  EXPECT_NE(counter, e.cipher());
  // Algorithms outside GOST are not served by this engine.
  EXPECT_EQ(ENGINE_get_digest(e.engine(), NID_sha256), nullptr);
  const int* nids = nullptr;
  // Called with no digest requested, the selector fills in the NID list and returns its count: the
  // digest and the MAC.
  EXPECT_EQ(ENGINE_get_digests(e.engine())(e.engine(), nullptr, &nids, 0), 2);
  // Registered as the default for its algorithms: a lookup by number finds it.
  ENGINE* by_number = ENGINE_get_digest_engine(NID_id_GostR3411_94);
  EXPECT_EQ(by_number, e.engine());
  // Releases the functional reference that ENGINE_get_digest_engine takes.
  ENGINE_finish(by_number);
}

TEST(GostEngine, DigestAgreesWithLibgcryptAndTheOpenSslGostEngine) {
  const EVP_MD* md = gost().md();
  EXPECT_EQ(hex(digest_of(md, {'a', 'b', 'c'})), "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
  EXPECT_EQ(hex(digest_of(md, {})), "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
  scratch_dir dir;
  // These lengths cover one byte, exactly one 32-byte block, one byte past a block, and many
  // blocks with a tail.
  for (std::size_t n : {1u, 32u, 33u, 4099u}) {
    const bytes data = random_bytes(n, static_cast<std::uint32_t>(n));
    const std::string ours = hex(digest_of(md, data));
    EXPECT_EQ(ours, hex(gcrypt_gost94(data))) << "length " << n;
    // With -r the openssl program prints the digest followed by a space, so the hex must appear
    // with a trailing space.
    const auto r = run_openssl({"dgst", "-engine", "gost", "-md_gost94", "-r", dir.write("in", data)}, dir);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(ours + " "), std::string::npos) << r.output;
  }
}

TEST(GostEngine, MacAndCounterCipherWorkThroughTheCopies) {
  const bytes key = random_bytes(32, 1), data = random_bytes(100, 2), iv = random_bytes(8, 3);
  gcrypt_ready();
  gcry_mac_hd_t h = nullptr;
  // The GOST 28147-89 MAC in libgcrypt yields 4 bytes here, read with the same S-box and key.
  bytes expected(4);
  std::size_t len = expected.size();
  ASSERT_EQ(gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr), 0);
  ASSERT_EQ(gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(gcrypt_sbox), 0), 0);
  ASSERT_EQ(gcry_mac_setkey(h, key.data(), key.size()), 0);
  ASSERT_EQ(gcry_mac_write(h, data.data(), data.size()), 0);
  ASSERT_EQ(gcry_mac_read(h, expected.data(), &len), 0);
  gcry_mac_close(h);
  EXPECT_EQ(hex(digest_of(gost().mac(), data, key)), hex(expected));

  // The counter mode round-trips and differs from CFB.
  auto run = [&](const EVP_CIPHER* c, int enc, const bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bytes out(in.size());
    int n = 0;
    const bool ok = EVP_CipherInit_ex(ctx, c, gost().engine(), key.data(), iv.data(), enc) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out : bytes{};
  };
  const EVP_CIPHER* counter = ENGINE_get_cipher(gost().engine(), NID_gost89_cnt);
  const bytes sealed = run(counter, 1, data);
  ASSERT_EQ(sealed.size(), data.size());
  // With the same key and IV, counter mode must produce different bytes than the CFB copy.
  EXPECT_NE(hex(sealed), hex(run(gost().cipher(), 1, data)));
  EXPECT_EQ(hex(run(counter, 0, sealed)), hex(data));
}

namespace {

// Output of the engine probe run in `mode`.
std::string probe(const char* mode) {
  // O_CLOEXEC keeps the pipe from leaking into the child except through the dup2 onto stdout. The
  // parent closes its write end after spawning, so read sees end-of-file once the child exits.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv{const_cast<char*>(KST_GOST_PROBE), const_cast<char*>(mode),
                          const_cast<char*>(KST_GOST_PROBE_LIB), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, KST_GOST_PROBE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[1024];
  ssize_t n;
  while (rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  // Returns the child's output only if the spawn worked and the child exited with status 0.
  // Otherwise it returns the output prefixed with "probe failed: ".
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "probe failed: " + text;
}

}  // namespace

TEST(GostEngine, AFailedBuildLeavesAnEngineWithoutMethods) {
  // In squat mode, an engine with the id "gost" is already listed, so adding this library's engine
  // fails. No methods are set, and both the cipher and the digest report the chained cause.
  EXPECT_EQ(probe("squat"),
            "error=unable to initialize GOST engine because of unable to add GOST engine\n"
            "methods=000\n"
            "crypto=unable to initialize GOST digest\n"
            "digest=GOST R34.11-94 unavailable because of unable to initialize GOST engine because of unable to add "
            "GOST engine\n");
}

TEST(GostEngine, NoInstanceAfterUnload) {
  // After destroy_instance, instance() raises an assertion instead of rebuilding the engine.
  EXPECT_EQ(probe("unload"), "instance=assertion failed: engine::impl\n");
}
